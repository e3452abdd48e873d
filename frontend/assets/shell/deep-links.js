// Links handed to the running program (a vellumtrack://settings link opened by the desktop).

import {listenEvent} from '../lib/backend.js';

// Calls onRoute with each link's route; answers a function that stops following them.
export function followDeepLinks(onRoute) {
    let stopped = false;
    let unlisten = null;
    const stop = () => Promise.resolve().then(() => unlisten && unlisten()).catch(() => {});
    listenEvent('deep-link', (event) => {
        if (!stopped && event && typeof event.payload === 'string') {
            onRoute(event.payload);
        }
    }).then((remove) => {
        unlisten = remove;
        if (stopped) {
            stop();
        }
    }, () => {
        // Without the event the sidebar still leads everywhere.
    });
    return () => {
        stopped = true;
        stop();
    };
}
