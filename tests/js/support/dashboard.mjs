// Shared by the dashboard suites: the page opened on a stopped clock, and the runs' answers.
import {waitText} from './frontend.mjs';

export const RUN_COMMANDS = ['run_hinotes_processing', 'run_resummarization', 'close_hinotes', 'notify_manual_run_finished'];

// The run commands the page called so far, in order.
export function runCalls(backend) {
    return backend.names().filter((name) => RUN_COMMANDS.includes(name));
}

// A HiNotes run's answer with nothing done, changed by `overrides`.
export function hinotesSummary(overrides = {}) {
    return {
        processed: [],
        skipped_already_done: [],
        skipped_stopped: [],
        aborted_reason: null,
        stopped: false,
        unprocessed_notes: 0,
        unopened: [],
        ...overrides,
    };
}

// A re-summary run's answer with nothing done, changed by `overrides`.
export function resummarySummary(overrides = {}) {
    return {processed: [], skipped_missing_output_dir: [], stopped: false, ...overrides};
}

// The program's answer to the run's notice: the end it decided, as the page shows it.
export function runEnd(outcome, text, overrides = {}) {
    return {outcome, text, kind: outcome === 'completed' ? 'ok' : 'warn', failed: 0, ...overrides};
}

// The dashboard after its first state answer and sign-in observation; timers move only by
// page.clock.runFor().
export async function openDashboard(session, handlers = {}) {
    const opened = await session.open({fakeClock: true, handlers});
    await waitText(opened.page, '.shell-content h1', 'ダッシュボード');
    await opened.backend.waitForCall('get_dashboard_state');
    await opened.backend.waitForCall('detect_login_state');
    return opened;
}
