// The dashboard screen: polls the back end while it is shown and draws its state.

import {dashboardActions} from './actions.js';
import {fetchDashboardState, fetchLightPreview, fetchScheduleStatus, observeLogin, refetchUnknownCount}
    from './polls.js';
import {newDashboardMemory, newDashboardState} from './state.js';
import {buildDashboard, drawDashboard} from './view.js';

const POLL_MS = 3000;

// Kept for the life of the page and shared by every dashboard mounted after another, including
// what a dashboard's late answers bring after it was left.
let memory = newDashboardMemory();

function newController() {
    return {
        s: newDashboardState(),
        get memory() {
            return memory;
        },
        set memory(value) {
            memory = value;
        },
        disposed: false,
        timers: {poll: null, tick: null, loginPoll: null, closeDelay: null},
        panel: null,
        tabButtons: {},
        indicatorsDrawn: {},
        elapsedNode: null,
        loginSeries: 0,
        lightCalls: 0,
        actions: null,
    };
}

// Mounts the dashboard into the container; it has nothing the user could lose by leaving.
export function mountDashboard(container) {
    const d = newController();
    d.actions = dashboardActions(d);
    buildDashboard(d, container);
    drawDashboard(d);
    fetchLightPreview(d);
    fetchDashboardState(d);
    fetchScheduleStatus(d);
    observeLogin(d).then(() => drawDashboard(d));
    d.timers.poll = setInterval(() => {
        fetchDashboardState(d);
        fetchScheduleStatus(d);
        refetchUnknownCount(d);
    }, POLL_MS);
    return {
        dispose() {
            d.disposed = true;
            clearInterval(d.timers.poll);
            clearInterval(d.timers.loginPoll);
            clearTimeout(d.timers.closeDelay);
            clearInterval(d.timers.tick);
            d.timers.poll = d.timers.loginPoll = d.timers.closeDelay = d.timers.tick = null;
        },
        unsavedChanges: () => null,
    };
}
