// What the dashboard asks the back end on its own: the state of runs and notes, the schedule's
// status, the light preview and the HiNotes sign-in. Each answer goes into the state through its
// pure change and the panel is drawn again.

import {errorText, invokeCommand} from '../lib/backend.js';
import {resummaryCountKnown, withDashboardState, withLightPreview, withLoginObserved, withScheduleStatus}
    from './state.js';
import {drawDashboard} from './view.js';

// A poll or preview: the answer is applied and its error cleared, or the failure kept as text
// while the last answer stays; the panel is redrawn either way.
async function fetchInto(d, ask, errorKey, apply) {
    try {
        apply(await ask());
        d.s = {...d.s, [errorKey]: null};
    } catch (error) {
        d.s = {...d.s, [errorKey]: errorText(error)};
    }
    drawDashboard(d);
}

// The runs and the notes, asked on every poll.
export function fetchDashboardState(d) {
    return fetchInto(d, () => invokeCommand('get_dashboard_state'), 'stateError', (answer) => {
        d.s = withDashboardState(d.s, answer);
    });
}

// The daily run's status, asked on every poll.
export function fetchScheduleStatus(d) {
    return fetchInto(d, () => invokeCommand('get_schedule_status'), 'scheduleError', (answer) => {
        d.s = withScheduleStatus(d.s, answer);
    });
}

// The light preview; `lightCalls` counts those under way, so that a missing count is not asked
// again meanwhile.
export async function fetchLightPreview(d) {
    d.lightCalls += 1;
    await fetchInto(d, () => invokeCommand('get_run_preview_light'), 'lightError', (answer) => {
        d.memory = withLightPreview(d.memory, answer);
    });
    d.lightCalls -= 1;
}

// The count is null while another read or a run holds the ledger, and missing after a failure;
// it is asked for again on the poll until it arrives, so that the checklist never stays at
// "取得中".
export function refetchUnknownCount(d) {
    if (!resummaryCountKnown(d.memory) && d.lightCalls === 0) {
        fetchLightPreview(d);
    }
}

// Asks whether the user is signed in to HiNotes; a failed question counts as unknown.
export async function observeLogin(d) {
    let answer;
    try {
        answer = await invokeCommand('detect_login_state');
    } catch (_) {
        answer = 'unknown';
    }
    d.memory = withLoginObserved(d.memory, answer);
    return d.memory.login;
}
