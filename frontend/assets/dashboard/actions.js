// What the user does on the dashboard: a run with its stop, the HiNotes count, the HiNotes window
// with the watch for the sign-in, the window switch and a note's output folder.

import {errorText, invokeCommand} from '../lib/backend.js';
import {elapsedText} from './run-tab.js';
import {fetchDashboardState, fetchLightPreview, observeLogin} from './polls.js';
import {isRunActive, loginSeenMessage, runFinished, runStarted, stopAnswered, withLoginSeenByRun, withMessage}
    from './state.js';
import {drawDashboard} from './view.js';

const ELAPSED_TICK_MS = 1000;
const LOGIN_POLL_MS = 2000;
const LOGIN_POLL_LIMIT = 150;
const LOGIN_CLOSE_DELAY_MS = 5000;

// The HiNotes window goes when the work that opened it is done; a failed close changes nothing
// shown here, and the window closes with the next run at the latest.
async function closeHinotes() {
    try {
        await invokeCommand('close_hinotes');
    } catch (_) {
        // Left open; the user can close it.
    }
}

// The two runs one after the other: the HiNotes run, then the re-summary unless the user stopped.
// Answers how the commands went; the program decides what that means.
async function runBoth(d) {
    try {
        const run = invokeCommand('run_hinotes_processing');
        fetchDashboardState(d);
        const hinotes = await run;
        if (hinotes && !hinotes.aborted_reason) {
            d.memory = withLoginSeenByRun(d.memory);
        }
        if (hinotes && hinotes.stopped === true) {
            return {outcome: 'stopped', failure: null};
        }
        d.s = {...d.s, stage: 'resummarize'};
        drawDashboard(d);
        const resummary = await invokeCommand('run_resummarization');
        return {outcome: resummary && resummary.stopped === true ? 'stopped' : 'completed', failure: null};
    } catch (failure) {
        return {outcome: 'failed', failure: errorText(failure)};
    }
}

// The notice ends the run: the program tells the user and answers the run's end.
async function announceEnd(ended) {
    try {
        return {...ended, end: await invokeCommand('notify_manual_run_finished')};
    } catch (failure) {
        return {...ended, failure: ended.failure ?? errorText(failure)};
    }
}

async function startManualRun(d) {
    if (isRunActive(d.s)) {
        return;
    }
    d.s = runStarted(d.s, Date.now());
    drawDashboard(d);
    d.timers.tick = setInterval(() => {
        if (d.elapsedNode) {
            d.elapsedNode.textContent = elapsedText(d.s, Date.now());
        }
    }, ELAPSED_TICK_MS);
    const ran = await runBoth(d);
    await closeHinotes();
    const ended = await announceEnd(ran);
    d.s = runFinished(d.s, ended, Date.now());
    clearInterval(d.timers.tick);
    d.timers.tick = null;
    drawDashboard(d);
    await fetchDashboardState(d);
    await fetchLightPreview(d);
}

async function stopRun(d) {
    let failure = null;
    try {
        await invokeCommand('stop_current_run');
    } catch (error) {
        failure = errorText(error);
    }
    d.s = stopAnswered(d.s, failure);
    drawDashboard(d);
    fetchDashboardState(d);
}

async function fetchHinotesCount(d) {
    if (d.s.hinotesBusy) {
        return;
    }
    d.s = {...d.s, hinotesBusy: true};
    drawDashboard(d);
    try {
        d.memory = {...d.memory, hinotes: await invokeCommand('get_run_preview_hinotes')};
        d.s = {...d.s, hinotesError: null};
    } catch (error) {
        d.s = {...d.s, hinotesError: errorText(error)};
    }
    await closeHinotes();
    d.s = {...d.s, hinotesBusy: false};
    drawDashboard(d);
    fetchLightPreview(d);
}

function stopLoginPoll(d) {
    clearInterval(d.timers.loginPoll);
    d.timers.loginPoll = null;
}

// Seen signed in, the window stays a few seconds for the user to see it, then goes.
function closeAfterLogin(d) {
    d.s = loginSeenMessage(d.s, false);
    d.timers.closeDelay = setTimeout(async () => {
        d.timers.closeDelay = null;
        await closeHinotes();
        d.s = loginSeenMessage(d.s, true);
        drawDashboard(d);
    }, LOGIN_CLOSE_DELAY_MS);
}

// Each series of sign-in polls; a newer one makes the answers of older ones plain observations.
function watchLogin(d) {
    stopLoginPoll(d);
    clearTimeout(d.timers.closeDelay);
    d.timers.closeDelay = null;
    d.loginSeries += 1;
    const series = d.loginSeries;
    let polls = 0;
    let confirmed = false;
    d.timers.loginPoll = setInterval(async () => {
        polls += 1;
        if (polls >= LOGIN_POLL_LIMIT) {
            stopLoginPoll(d);
        }
        const observed = await observeLogin(d);
        if (observed === 'logged-in' && series === d.loginSeries && !confirmed && !d.disposed) {
            confirmed = true;
            stopLoginPoll(d);
            closeAfterLogin(d);
        }
        drawDashboard(d);
    }, LOGIN_POLL_MS);
}

async function openHinotes(d) {
    try {
        await invokeCommand('open_hinotes', {forceVisible: true});
    } catch (error) {
        d.s = withMessage(d.s, errorText(error), 'warn');
        drawDashboard(d);
        return;
    }
    watchLogin(d);
}

async function setHideWindow(d, value) {
    try {
        await invokeCommand('set_hide_hinotes_window', {value});
        if (d.memory.light) {
            d.memory = {...d.memory, light: {...d.memory.light, hide_hinotes_window: value}};
        }
        d.s = withMessage(d.s, value ? '処理中は HiNotes ウィンドウを隠します。' : '処理中も HiNotes ウィンドウを表示します。', 'ok');
    } catch (error) {
        d.s = withMessage(d.s, `設定の保存に失敗しました: ${errorText(error)}`, 'warn');
    }
    drawDashboard(d);
}

// A failure shows under the note whose button was pressed.
async function openOutputFolder(d, noteId) {
    let folderError = null;
    try {
        await invokeCommand('open_output_folder', {noteId});
    } catch (error) {
        folderError = {noteId, text: errorText(error)};
    }
    d.s = {...d.s, folderError};
    drawDashboard(d);
}

// The user's own word that they are signed in, or its withdrawal.
function declareLogin(d, signedIn) {
    d.memory = {...d.memory, manualOverride: signedIn};
    drawDashboard(d);
}

// The actions bound to one dashboard, as its renderers call them.
export function dashboardActions(d) {
    return {
        startManualRun: () => startManualRun(d),
        stopRun: () => stopRun(d),
        fetchHinotesCount: () => fetchHinotesCount(d),
        openHinotes: () => openHinotes(d),
        setHideWindow: (value) => setHideWindow(d, value),
        openOutputFolder: (noteId) => openOutputFolder(d, noteId),
        declareLogin: (signedIn) => declareLogin(d, signedIn),
    };
}
