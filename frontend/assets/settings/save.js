// The settings screen's save: the checks first, then the settings file, then the daily timer.

import {errorText, invokeCommand} from '../lib/backend.js';
import {UNLIMITED_LIMIT_FLOOR} from '../forms/checks.js';
import {storedScheduleAfterRefusal} from '../forms/sections.js';
import {collectSaveErrors, currentValues} from './state.js';

// Shows what must be mended: the first tab with an error, the focus on its first field.
function showSaveErrors(ss) {
    const errors = ss.st.saveErrors;
    ss.setStatus(`保存できません。あと ${errors.length} 件の修正が必要です。`, 'warn');
    ss.selectTabQuietly(errors[0].tabId);
    ss.render();
    setTimeout(() => {
        if (!ss.live()) {
            return;
        }
        const field = ss.screen.querySelector('.settings-panel .field--error');
        const control = field && field.querySelector('input, select, textarea');
        if (control) {
            control.focus();
        }
    }, 0);
}

function savePayload(ss) {
    const payload = currentValues(ss.st);
    delete payload.has_api_key;
    return payload;
}

// The file is written either way; a schedule that the timer refused is stored off.
async function registerSchedule(ss, schedule) {
    try {
        await invokeCommand('update_schedule', {schedule});
        ss.setStatus('保存しました。', 'ok');
        return true;
    } catch (error) {
        const stored = await storedScheduleAfterRefusal(schedule);
        ss.st = {...ss.st, working: {...ss.st.working, schedule: stored}};
        ss.setStatus(`保存しました。ただし、定期実行を登録できませんでした: ${errorText(error)}`, 'warn');
        return false;
    }
}

async function runSave(ss) {
    ss.st = {...ss.st, saveErrors: collectSaveErrors(currentValues(ss.st))};
    if (ss.st.saveErrors.length > 0) {
        showSaveErrors(ss);
        return false;
    }
    if (ss.st.working.max_notes_per_run_unlimited === true && ss.st.maxNotesPerRun === null) {
        ss.st = {...ss.st, maxNotesPerRun: UNLIMITED_LIMIT_FLOOR};
    }
    const payload = savePayload(ss);
    try {
        await invokeCommand('save_settings', {settings: payload});
    } catch (error) {
        ss.setStatus(`保存に失敗しました: ${errorText(error)}`, 'warn');
        ss.render();
        return false;
    }
    const ok = await registerSchedule(ss, payload.schedule);
    ss.st = {...ss.st, saved: currentValues(ss.st)};
    ss.render();
    return ok;
}

// Saves once at a time: a second press while a save runs answers that save's result.
export function attemptSave(ss) {
    if (!ss.savePromise) {
        ss.savePromise = runSave(ss).finally(() => {
            ss.savePromise = null;
        });
    }
    return ss.savePromise;
}
