// First script of every page load in the HiNotes window. Web-font style sheets are switched to load
// without holding up the first drawing, and a page that has drawn nothing after 9 s gets a reload
// button instead of a blank window.
(function () {
    var FONT_HOSTS = ['fonts.googleapis.com', 'fonts.gstatic.com'];
    var OVERLAY_ID = '__vellumtrack_hinotes_recovery__';
    var RECOVERY_DELAY_MS = 9000;
    var FONT_FAMILY = 'system-ui, -apple-system, BlinkMacSystemFont, Segoe UI, sans-serif';

    function isFontsStylesheet(link) {
        if (!link || link.tagName !== 'LINK') {
            return false;
        }
        var rels = String(link.rel || '').toLowerCase().split(/\s+/);
        if (rels.indexOf('stylesheet') === -1) {
            return false;
        }
        var href = String(link.href || '').toLowerCase();
        return FONT_HOSTS.some(function (host) {
            return href.indexOf(host) !== -1;
        });
    }

    function deferFontsStylesheet(link) {
        if (!isFontsStylesheet(link) || link.dataset.vellumtrackFontsDeferred === '1') {
            return;
        }
        link.dataset.vellumtrackFontsDeferred = '1';
        if (link.sheet) {
            return;
        }
        link.addEventListener('load', function () {
            link.media = 'all';
        }, { once: true });
        link.media = 'print';
    }

    function scan(root) {
        if (!root) {
            return;
        }
        if (root.nodeType === 1) {
            deferFontsStylesheet(root);
        }
        if (typeof root.querySelectorAll === 'function') {
            var links = root.querySelectorAll('link[rel~="stylesheet"]');
            for (var i = 0; i < links.length; i++) {
                deferFontsStylesheet(links[i]);
            }
        }
    }

    scan(document);
    try {
        new MutationObserver(function (records) {
            records.forEach(function (record) {
                for (var i = 0; i < record.addedNodes.length; i++) {
                    scan(record.addedNodes[i]);
                }
            });
        }).observe(document, { childList: true, subtree: true });
    } catch (ignored) {
    }

    function showRecoveryOverlay() {
        var overlay = document.createElement('div');
        overlay.id = OVERLAY_ID;
        overlay.style.cssText = [
            'position: fixed', 'inset: 0', 'z-index: 2147483647', 'display: flex',
            'flex-direction: column', 'align-items: center', 'justify-content: center', 'gap: 20px',
            'box-sizing: border-box', 'padding: 24px', 'background: #1BBFCB', 'color: #fff',
            'text-align: center', 'font: 16px/1.6 ' + FONT_FAMILY
        ].join('; ');
        var message = document.createElement('div');
        message.textContent = 'HiNotes の読み込みに時間がかかっています';
        var button = document.createElement('button');
        button.type = 'button';
        button.textContent = '再読み込み';
        button.style.cssText = [
            'border: 0', 'border-radius: 6px', 'background: #fff', 'color: #087b84',
            'padding: 10px 18px', 'font: 600 15px/1.4 ' + FONT_FAMILY, 'cursor: pointer',
            'box-shadow: 0 2px 8px rgba(0,0,0,.18)'
        ].join('; ');
        button.addEventListener('click', function () {
            location.reload();
        });
        overlay.appendChild(message);
        overlay.appendChild(button);
        (document.body || document.documentElement).appendChild(overlay);
    }

    setTimeout(function () {
        try {
            var root = document.getElementById('root');
            if (root && root.children.length === 0 && !document.getElementById(OVERLAY_ID)) {
                showRecoveryOverlay();
            }
        } catch (ignored) {
        }
    }, RECOVERY_DELAY_MS);
})();
