// The template-label normaliser, published by the classic script that index.html loads before the
// modules (the same file the HiNotes window carries). Without it the dashboard's template check
// cannot work, so loading stops here.

const TEMPLATE_LABEL = globalThis.__VELLUMTRACK_TEMPLATE_LABEL__;
if (!TEMPLATE_LABEL || typeof TEMPLATE_LABEL.normalizeTemplateLabel !== 'function') {
    throw new Error(
        'テンプレート名の正規化スクリプト (template-label.js) が __VELLUMTRACK_TEMPLATE_LABEL__ を公開していません');
}

// The same normalisation the HiNotes automation applies to the template buttons.
export function normalizeTemplateLabel(text) {
    return TEMPLATE_LABEL.normalizeTemplateLabel(text);
}
