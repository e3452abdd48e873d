// The setup wizard's state as one object (the draft of the settings, the step, the line under the
// buttons, whether it is finishing) and each change of it as a pure function.

import {engineProfile} from '../lib/catalogues.js';
import {UNLIMITED_LIMIT_FLOOR, isScheduleTime, numericSettingErrors, scheduleTimeError} from '../forms/checks.js';

// The wizard's steps; the one after the engine sets up its key or its Codex.
export function wizardStepIds(engine) {
    return ['login', 'autoTransfer', 'outputFolder', 'engine', engineProfile(engine).showApiKey ? 'apiKey' : 'codexEnv',
            'template', 'schedule'];
}

// Whether the draft lets the user leave step `id` forward.
export function wizardStepComplete(id, draft) {
    const filled = (text) => String(text ?? '').trim() !== '';
    switch (id) {
    case 'login':
        return draft.loginConfirmed === true;
    case 'autoTransfer':
        return draft.autoTransferConfirmed === true;
    case 'outputFolder':
        return filled(draft.outputRoot);
    case 'engine':
        return draft.resummaryEngine !== 'codex_cli' || draft.codexModeAcknowledged === true;
    case 'apiKey':
        return draft.hasApiKey === true;
    case 'codexEnv':
        return true;
    case 'template':
        return filled(draft.hinotesTemplate) && filled(draft.hinotesLanguage) && filled(draft.hinotesModel) &&
            draft.waitMinutes >= 1 && (draft.maxNotesPerRunUnlimited === true || draft.maxNotesPerRun >= 1);
    case 'schedule':
        return draft.scheduleEnabled !== true || isScheduleTime(draft.scheduleTime);
    default:
        return false;
    }
}

// Why a value typed on step `id` keeps the user from going on, as the settings screen says it of
// the same value; null when none does.
export function wizardStepBlocker(id, draft) {
    if (id === 'template') {
        const [first] = numericSettingErrors(draft.waitMinutes, draft.maxNotesPerRun, draft.maxNotesPerRunUnlimited);
        return first ? first.message : null;
    }
    if (id === 'schedule') {
        return scheduleTimeError({enabled: draft.scheduleEnabled, time: draft.scheduleTime});
    }
    return null;
}

function wholeNumber(value) {
    return Number.isInteger(value) ? value : 0;
}

// The draft on the settings the back end gave; the sign-in is confirmed anew each time.
export function wizardDraft(view) {
    const summary = view.hinotes_summary || {};
    const schedule = view.schedule || {};
    return {
        loginConfirmed: false,
        autoTransferConfirmed: view.auto_transfer_confirmed === true,
        outputRoot: view.output_root ?? '',
        resummaryEngine: view.resummary_engine ?? 'openai_api',
        codexModeAcknowledged: view.codex_mode_acknowledged === true,
        codexExecutablePath: view.codex_executable_path ?? '',
        hasApiKey: view.has_api_key === true,
        hinotesTemplate: summary.template ?? '',
        hinotesLanguage: summary.language ?? '',
        hinotesModel: summary.model ?? '',
        waitMinutes: wholeNumber(view.wait_minutes),
        maxNotesPerRun: wholeNumber(view.max_notes_per_run),
        maxNotesPerRunUnlimited: view.max_notes_per_run_unlimited === true,
        scheduleEnabled: schedule.enabled === true,
        scheduleTime: schedule.time ?? '',
    };
}

// The settings to save: the back end's with the draft laid over them. An unlimited run still
// stores a limit, and a schedule switched off no time.
export function wizardSettings(view, draft) {
    return {
        ...view,
        output_root: draft.outputRoot,
        auto_transfer_confirmed: draft.autoTransferConfirmed,
        resummary_engine: draft.resummaryEngine,
        codex_executable_path: draft.codexExecutablePath,
        codex_mode_acknowledged: draft.codexModeAcknowledged,
        hinotes_summary: {
            ...(view.hinotes_summary || {}),
            template: draft.hinotesTemplate,
            language: draft.hinotesLanguage,
            model: draft.hinotesModel,
        },
        wait_minutes: draft.waitMinutes,
        max_notes_per_run: draft.maxNotesPerRunUnlimited ? Math.max(draft.maxNotesPerRun, UNLIMITED_LIMIT_FLOOR)
                                                          : draft.maxNotesPerRun,
        max_notes_per_run_unlimited: draft.maxNotesPerRunUnlimited,
        schedule: {enabled: draft.scheduleEnabled, time: draft.scheduleEnabled ? draft.scheduleTime : null},
    };
}

// The wizard as it opens on the settings that the back end gave.
export function newWizardState(view) {
    return {draft: wizardDraft(view), step: 'login', message: '', finishing: false, finished: false};
}

// The draft with these changes; the line under the buttons stays.
export function withDraft(w, changes) {
    return {...w, draft: {...w.draft, ...changes}};
}

// The line under the buttons.
export function withMessage(w, message) {
    return {...w, message};
}

// One step forward or back along the steps of the chosen engine; the line under the buttons goes.
export function wizardMoved(w, offset) {
    const ids = wizardStepIds(w.draft.resummaryEngine);
    const target = ids[ids.indexOf(w.step) + offset];
    return target ? {...w, message: '', step: target} : w;
}

// Whether the step is complete and no finish is under way.
export function canGoOn(w) {
    return !w.finishing && wizardStepComplete(w.step, w.draft);
}

// The settings were saved but the daily timer refused the schedule: the draft shows the schedule
// as the back end stored it, and the user may try again.
export function scheduleRefused(w, stored, errorText) {
    return {
        ...withDraft(w, {scheduleEnabled: stored.enabled === true, scheduleTime: stored.time ?? w.draft.scheduleTime}),
        finishing: false,
        message: `設定を保存しました。ただし、定期実行を登録できませんでした: ${errorText}`,
    };
}
