// The checks that both the wizard and the settings screen make before a save.

const NUMERIC_SETTINGS = Object.freeze([
    Object.freeze({key: 'wait_minutes', label: '待機時間（分）', min: 1}),
    Object.freeze({key: 'max_notes_per_run', label: '1回の処理件数上限', min: 1}),
]);

export const UNLIMITED_LIMIT_FLOOR = 1;

const SCHEDULE_TIME_PATTERN = /^(?:[01][0-9]|2[0-3]):[0-5][0-9]$/;

function checkNumericSetting(setting, value) {
    if (value === null || value === undefined || !Number.isInteger(value)) {
        return {key: setting.key, message: `${setting.label}は数字で入力してください。`};
    }
    if (value < setting.min) {
        return {key: setting.key, message: `${setting.label}は${setting.min}以上で入力してください。`};
    }
    return null;
}

// The wait's and the note limit's errors as {key, message}; an unlimited run has no limit to check.
export function numericSettingErrors(waitMinutes, maxNotesPerRun, unlimited) {
    const values = {wait_minutes: waitMinutes, max_notes_per_run: maxNotesPerRun};
    const errors = [];
    for (const setting of NUMERIC_SETTINGS) {
        if (setting.key === 'max_notes_per_run' && unlimited === true) {
            continue;
        }
        const error = checkNumericSetting(setting, values[setting.key]);
        if (error) {
            errors.push(error);
        }
    }
    return errors;
}

// A time of day as HH:MM on the 24-hour clock.
export function isScheduleTime(text) {
    return typeof text === 'string' && SCHEDULE_TIME_PATTERN.test(text);
}

// A schedule switched on needs a time; one switched off none.
export function scheduleTimeError(schedule) {
    if (schedule && schedule.enabled === true && !isScheduleTime(schedule.time ?? '')) {
        return '実行時刻はHH:MM形式で入力してください。';
    }
    return null;
}
