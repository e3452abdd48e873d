// Bridge wrapper: the native side fills in the request id, the title prefix and a script body,
// evaluates the result in the HiNotes page, and waits for the answer { id, ok, value } through the
// command channel or, when that is not available or refuses, through the page title.
(function () {
    var REQ_ID = __REQUEST_ID__;
    var PREFIX = '__BRIDGE_TITLE_PREFIX__';

    function viaTitle(json) {
        try {
            var original = document.title;
            if (original.indexOf(PREFIX) === 0) {
                original = '';
            }
            document.title = PREFIX + json;
            setTimeout(function () {
                try {
                    if (document.title.indexOf(PREFIX) === 0) {
                        document.title = original;
                    }
                } catch (ignored) {
                }
            }, 500);
        } catch (ignored) {
        }
    }

    // Throws when the value cannot be written as JSON; the caller then answers with that error.
    function send(ok, value) {
        var json = JSON.stringify({ id: REQ_ID, ok: ok, value: value });
        var ipc = window.__VELLUMTRACK_IPC__;
        if (!ipc || typeof ipc.invoke !== 'function') {
            viaTitle(json);
            return;
        }
        var answer;
        try {
            answer = ipc.invoke('submit_bridge_result', { json: json });
        } catch (ignored) {
            viaTitle(json);
            return;
        }
        if (answer && typeof answer.then === 'function') {
            answer.then(null, function () {
                viaTitle(json);
            });
        } else {
            viaTitle(json);
        }
    }

    function errorText(e) {
        return e && e.message ? String(e.message) : String(e);
    }

    try {
        var contract = window.__VELLUMTRACK_HINOTES_CONTRACT__;
        if (!contract) {
            throw new Error('契約スクリプトが注入されていない');
        }
        var result = (function (contract, document, location, window) {
__BODY__
        })(contract, document, location, window);
        send(true, result === undefined ? null : result);
    } catch (e) {
        try {
            send(false, errorText(e));
        } catch (ignored) {
        }
    }
})();
