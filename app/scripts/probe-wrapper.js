// Probe wrapper: runs the read-only contract probe and posts its report through the command channel,
// or through the page title when the command cannot be called. The native side fills in the prefix.
(function () {
    var PREFIX = '__PROBE_TITLE_PREFIX__';
    var transport = __REPLY_TRANSPORT__;

    function errorText(e) {
        return e && e.message ? String(e.message) : String(e);
    }

    var report;
    try {
        var contract = window.__VELLUMTRACK_HINOTES_CONTRACT__;
        if (!contract) {
            throw new Error('契約スクリプトが注入されていない');
        }
        report = contract.runContractProbe(document, location.href);
    } catch (e) {
        report = {
            url: location.href,
            noteId: null,
            phase: 'unknown',
            checks: [{ id: 'probe-bootstrap', label: 'プローブの実行', status: 'mismatch', detail: errorText(e) }]
        };
    }

    // A second probe of an unchanged page must still change the title, or nobody would see it.
    var seq = typeof window.__VELLUMTRACK_PROBE_SEQ__ === 'number' ? window.__VELLUMTRACK_PROBE_SEQ__ : 0;
    window.__VELLUMTRACK_PROBE_SEQ__ = seq + 1;
    report.seq = window.__VELLUMTRACK_PROBE_SEQ__;

    // The page's own title is kept in the page, so that a second probe within the 500 ms still
    // restores it.
    function viaTitle(reason) {
        try {
            var text = reason && reason.message ? reason.message : reason ? String(reason) : '';
            report.ipcFallbackReason = text || '不明';
            var json = JSON.stringify(report);
            if (document.title.indexOf(PREFIX) !== 0) {
                window.__VELLUMTRACK_PAGE_TITLE__ = document.title;
            }
            var original = typeof window.__VELLUMTRACK_PAGE_TITLE__ === 'string' ? window.__VELLUMTRACK_PAGE_TITLE__ : '';
            transport.showInTitle(PREFIX, json, original);
        } catch (ignored) {
        }
    }

    var json;
    try {
        json = JSON.stringify(report);
    } catch (e) {
        viaTitle(e);
        return;
    }
    transport.send('submit_dom_probe', json, viaTitle);
})();
