// Reply transport of the bridge and probe wrappers: a page script's reply reaches the native side
// through the command channel when the page may call it, else through the page title, which the
// HiNotes window's title hook reads. One expression, filled into both wrappers in place of
// __REPLY_TRANSPORT__.
(function () {
    var IPC_NAME = '__VELLUMTRACK_IPC__';

    // Calls `command` with { json: json }. `fallback(reason)` runs instead when the command cannot
    // be called, when the call throws or answers no promise, and when the promise is rejected.
    function send(command, json, fallback) {
        var ipc = window[IPC_NAME];
        if (!ipc) {
            fallback(IPC_NAME + ' が注入されていない');
            return;
        }
        if (typeof ipc.invoke !== 'function') {
            fallback(IPC_NAME + '.invoke がない');
            return;
        }
        var answer;
        try {
            answer = ipc.invoke(command, { json: json });
        } catch (e) {
            fallback(e);
            return;
        }
        if (answer && typeof answer.then === 'function') {
            answer.then(null, function (reason) {
                fallback(reason);
            });
        } else {
            fallback('invoke が Promise を返さない');
        }
    }

    // Shows `text` behind `prefix` in the title; 500 ms later the title becomes `original` again,
    // unless it no longer carries a reply by then.
    function showInTitle(prefix, text, original) {
        try {
            document.title = prefix + text;
            setTimeout(function () {
                try {
                    if (document.title.indexOf(prefix) === 0) {
                        document.title = original;
                    }
                } catch (ignored) {
                }
            }, 500);
        } catch (ignored) {
        }
    }

    return { send: send, showInTitle: showInTitle };
})()
