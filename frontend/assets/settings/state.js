// The settings screen's pure part: its tabs with the settings each shows, which tabs hold unsaved
// changes and what must be mended before a save.

import {numericSettingErrors, scheduleTimeError} from '../forms/checks.js';

export const SETTINGS_TABS = Object.freeze([
    Object.freeze({
        id: 'output',
        label: '保存先',
        fields: ['output_root', 'export_file_name_template', 'resummary_output_root', 'resummary_file_name_template'],
    }),
    Object.freeze({
        id: 'conditions',
        label: '要約の条件',
        fields: ['hinotes_summary', 'wait_minutes', 'max_notes_per_run', 'max_notes_per_run_unlimited'],
    }),
    Object.freeze({
        id: 'resummary',
        label: '再要約',
        fields: ['resummary_engine', 'openai_model', 'codex_model', 'codex_executable_path', 'codex_mode_acknowledged'],
    }),
    Object.freeze({id: 'templates', label: 'テンプレート', fields: ['resummary_templates', 'selected_resummary_template_id']}),
    Object.freeze({id: 'schedule', label: '定期実行', fields: ['schedule']}),
    Object.freeze({id: 'about', label: '情報', fields: []}),
]);

const DIRTY_IGNORED_KEYS = Object.freeze(['codex_mode_acknowledged']);

function isPlainObject(value) {
    return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function deepEqual(a, b) {
    if (a === b) {
        return true;
    }
    if (Array.isArray(a) || Array.isArray(b)) {
        return Array.isArray(a) && Array.isArray(b) && a.length === b.length &&
            a.every((item, i) => deepEqual(item, b[i]));
    }
    if (isPlainObject(a) && isPlainObject(b)) {
        const keys = Object.keys(a);
        return keys.length === Object.keys(b).length &&
            keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && deepEqual(a[key], b[key]));
    }
    return false;
}

// The tabs with a setting that differs from the last save; the Codex consent is stored as it is
// given, so it never counts.
export function dirtyTabs(saved, current) {
    return SETTINGS_TABS
        .filter((tab) => tab.fields.some((key) => !DIRTY_IGNORED_KEYS.includes(key) && !deepEqual(saved[key], current[key])))
        .map((tab) => tab.id);
}

// What must be mended before a save, in the tabs' order, each with the tab that shows it.
export function collectSaveErrors(values) {
    const messages = {};
    for (const error of numericSettingErrors(values.wait_minutes, values.max_notes_per_run,
                                             values.max_notes_per_run_unlimited)) {
        messages[error.key] = error.message;
    }
    const scheduleError = scheduleTimeError(values.schedule);
    if (scheduleError) {
        messages.schedule = scheduleError;
    }
    const errors = [];
    for (const tab of SETTINGS_TABS) {
        for (const field of tab.fields) {
            if (messages[field]) {
                errors.push({tabId: tab.id, field, message: messages[field]});
            }
        }
    }
    return errors;
}

function numberOrNone(value) {
    return Number.isInteger(value) && value >= 0 ? value : null;
}

// The settings as the screen holds them: the two numbers are kept apart while they are typed.
export function currentValues(st) {
    return {...st.working, wait_minutes: st.waitMinutes, max_notes_per_run: st.maxNotesPerRun};
}

// The screen's state on the settings the back end gave.
export function newSettingsState(loaded) {
    const st = {
        working: {...loaded},
        waitMinutes: numberOrNone(loaded.wait_minutes),
        maxNotesPerRun: numberOrNone(loaded.max_notes_per_run),
        saveErrors: [],
    };
    return {...st, saved: currentValues(st)};
}

// The labels of the tabs whose changes a move to another screen would lose.
export function unsavedTabLabels(st) {
    const dirty = dirtyTabs(st.saved, currentValues(st));
    return SETTINGS_TABS.filter((tab) => dirty.includes(tab.id)).map((tab) => tab.label);
}
