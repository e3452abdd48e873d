// The template-label normaliser: a HiNotes template button's text made comparable with a
// configured template name. Its own small classic script, so that the main window's page loads it
// alone and the HiNotes window loads it just before the DOM contract, which uses it: both windows
// run the same bytes.
(function (global) {
    'use strict';

    // Emoji and their joiners, the "default" and "last used" badges, then white space folded.
    // Bracketed suffixes such as "(ベータ版)" are part of the name and stay.
    function normalizeTemplateLabel(text) {
        return String(text == null ? '' : text)
            .replace(/\p{Extended_Pictographic}/gu, '')
            .replace(/[\uFE0F\u200D]/g, '')
            .split('デフォルト')
            .join('')
            .split('最後に使用')
            .join('')
            .replace(/\s+/g, ' ')
            .trim();
    }

    global.__VELLUMTRACK_TEMPLATE_LABEL__ = Object.freeze({normalizeTemplateLabel: normalizeTemplateLabel});
})(typeof globalThis !== 'undefined' ? globalThis : this);
