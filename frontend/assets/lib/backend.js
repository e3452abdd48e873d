// The back end as the page sees it: commands and events over the framework's page-side channel.

const NO_BACKEND_TEXT = 'バックエンドに接続できません';

// A rejection as the text that screens show: the back end rejects with its text already.
export function errorText(error) {
    if (typeof error === 'string') {
        return error;
    }
    if (error instanceof Error) {
        return error.message;
    }
    if (error === undefined || error === null) {
        return '';
    }
    return String(error);
}

// The framework's page-side channel; its rejections are the back end's texts already.
function callChannel(member, ...args) {
    const ipc = window.__VELLUMTRACK_IPC__;
    if (!ipc || typeof ipc[member] !== 'function') {
        return Promise.reject(NO_BACKEND_TEXT);
    }
    try {
        return Promise.resolve(ipc[member](...args));
    } catch (error) {
        return Promise.reject(errorText(error));
    }
}

// A command of the back end; answers its result or rejects with its text.
export function invokeCommand(name, args = {}) {
    return callChannel('invoke', name, args);
}

// The handler gets the framework's event record ({event, payload}).
export function listenEvent(name, handler) {
    return callChannel('listen', name, handler);
}
