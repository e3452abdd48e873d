// Bridge wrapper: the native side fills in the request id, the title prefix and a script body,
// evaluates the result in the HiNotes page, and waits for the answer { id, ok, value } through the
// command channel or, when that is not available or refuses, through the page title.
(function () {
    var REQ_ID = __REQUEST_ID__;
    var PREFIX = '__BRIDGE_TITLE_PREFIX__';
    var transport = __REPLY_TRANSPORT__;

    // An answer still shown in the title is no page title to come back to.
    function viaTitle(json) {
        try {
            var original = document.title;
            transport.showInTitle(PREFIX, json, original.indexOf(PREFIX) === 0 ? '' : original);
        } catch (ignored) {
        }
    }

    // Throws when the value cannot be written as JSON; the caller then answers with that error.
    function send(ok, value) {
        var json = JSON.stringify({ id: REQ_ID, ok: ok, value: value });
        transport.send('submit_bridge_result', json, function () {
            viaTitle(json);
        });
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
