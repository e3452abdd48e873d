// The update check and the update itself: one store for the life of the page, which the corner
// notice and the settings screen's section both draw from.

import {invokeCommand, listenEvent} from '../lib/backend.js';

const UPDATE_CHECK_FAILED_TEXT = '更新を確認できませんでした。';
const UPDATE_VERSION_UNREADABLE_TEXT = '配信されているバージョンを読み取れませんでした。';

// One store for the life of the page; replaced, never changed in place.
let updateStore = Object.freeze({phase: {kind: 'idle'}, outcome: null, source: 'startup', autoChecked: false});
// The corner notice follows every change of the store, whichever surface started it.
let toastRedraw = null;
// An apply asked for while another is under way must not start a second download.
let applyInFlight = false;

// The corner notice's redraw, called on every change of the store; answers a function that stops it.
export function followUpdateStore(redraw) {
    toastRedraw = redraw;
    return () => {
        if (toastRedraw === redraw) {
            toastRedraw = null;
        }
    };
}

// The store as it is now, for a draw.
export function currentUpdateStore() {
    return updateStore;
}

function setUpdateStore(changes, redraw) {
    updateStore = Object.freeze({...updateStore, ...changes});
    if (redraw) {
        redraw();
    }
    if (toastRedraw && toastRedraw !== redraw) {
        toastRedraw();
    }
}

// An error's text on one line and at most 200 characters, for a notice that must stay small.
export function updateErrorText(error) {
    let text;
    if (error instanceof Error) {
        text = error.message;
    } else if (error === undefined || error === null) {
        text = '';
    } else {
        text = String(error);
    }
    text = text.replace(/\s+/g, ' ').trim();
    const characters = Array.from(text);
    return characters.length > 200 ? `${characters.slice(0, 200).join('')}…` : text;
}

// A version's numbers ("v1.2.3-beta" is [1, 2, 3]); null for no version or more than four parts.
export function parseVersion(value) {
    if (typeof value !== 'string') {
        return null;
    }
    let text = value.trim();
    if (text.startsWith('v') || text.startsWith('V')) {
        text = text.slice(1);
    }
    const cut = text.search(/[-+]/);
    if (cut >= 0) {
        text = text.slice(0, cut);
    }
    if (text === '') {
        return null;
    }
    const parts = text.split('.');
    if (parts.length > 4 || !parts.every((part) => /^[0-9]+$/.test(part))) {
        return null;
    }
    return parts.map((part) => Number(part));
}

// Negative, zero or positive; null when either side is no version.
export function compareVersions(a, b) {
    if (!a || !b) {
        return null;
    }
    for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
        const difference = (a[i] ?? 0) - (b[i] ?? 0);
        if (difference !== 0) {
            return difference < 0 ? -1 : 1;
        }
    }
    return 0;
}

// What the check's answer means: an update (only a version newer than ours), the latest already,
// or unknown with the reason.
export function updateOutcomeOf(answer) {
    if (answer === undefined || answer === null) {
        return {kind: 'unknown', message: UPDATE_CHECK_FAILED_TEXT};
    }
    const currentVersion = typeof answer.current_version === 'string' ? answer.current_version : '';
    if (answer.available !== true) {
        return {kind: 'latest', currentVersion};
    }
    const version = typeof answer.version === 'string' ? answer.version.trim() : '';
    const offered = parseVersion(version);
    if (!offered) {
        return {kind: 'unknown', message: UPDATE_VERSION_UNREADABLE_TEXT};
    }
    const order = compareVersions(offered, parseVersion(currentVersion));
    if (order !== null && order <= 0) {
        return {kind: 'latest', currentVersion};
    }
    return {
        kind: 'available',
        version,
        currentVersion,
        notes: typeof answer.notes === 'string' ? answer.notes : null,
    };
}

// The check at start, once for the life of the page however often the notice is mounted.
export function startupUpdateCheck(redraw) {
    if (updateStore.autoChecked) {
        return Promise.resolve();
    }
    return runUpdateCheck('startup', redraw);
}

// Checks for an update; `source` says who asked, since only the check at start offers the update
// in the corner notice.
export async function runUpdateCheck(source, redraw) {
    setUpdateStore({
        phase: {kind: 'checking'},
        source,
        autoChecked: updateStore.autoChecked || source === 'startup',
    }, redraw);
    let outcome;
    try {
        outcome = updateOutcomeOf(await invokeCommand('check_for_update'));
    } catch (error) {
        const text = updateErrorText(error);
        outcome = {
            kind: 'unknown',
            message: text === '' ? UPDATE_CHECK_FAILED_TEXT : `更新を確認できませんでした（${text}）。`,
        };
    }
    setUpdateStore({phase: {kind: 'result'}, outcome}, redraw);
}

// The corner notice closed until the next check.
export function dismissUpdateNotice(redraw) {
    setUpdateStore({phase: {kind: 'dismissed'}}, redraw);
}

// Downloads and installs the update, its progress in the store. With a run under way it first asks
// to confirm; a press while an update is under way does nothing.
export async function startUpdateApply(redraw) {
    if (applyInFlight) {
        return;
    }
    applyInFlight = true;
    let unlisten = null;
    try {
        if (updateStore.phase.kind !== 'confirming') {
            let running = false;
            try {
                const state = await invokeCommand('get_dashboard_state');
                running = Boolean(state && state.is_running === true);
            } catch (_) {
                running = false;
            }
            if (running) {
                setUpdateStore({phase: {kind: 'confirming'}}, redraw);
                return;
            }
        }
        setUpdateStore({phase: {kind: 'applying', downloaded: 0, total: null}}, redraw);
        unlisten = await listenEvent('update-download-progress', (event) => {
            const payload = (event && event.payload) || {};
            if (updateStore.phase.kind !== 'applying') {
                return;
            }
            setUpdateStore({phase: {kind: 'applying', downloaded: payload.downloaded, total: payload.total ?? null}},
                           redraw);
        });
        await invokeCommand('apply_update');
    } catch (error) {
        setUpdateStore({phase: {kind: 'failed', message: updateErrorText(error)}}, redraw);
    } finally {
        if (typeof unlisten === 'function') {
            try {
                await unlisten();
            } catch (_) {
                // The page-side listener is gone either way.
            }
        }
        applyInFlight = false;
    }
}
