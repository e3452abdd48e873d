// The HiNotes DOM contract, published by the classic script that index.html loads before the
// modules. Without it the dashboard's template check cannot work, so loading stops here.

const CONTRACT = globalThis.__VELLUMTRACK_HINOTES_CONTRACT__;
if (!CONTRACT || typeof CONTRACT.normalizeTemplateLabel !== 'function') {
    throw new Error(
        'HiNotes DOM 契約モジュール (hinotes-contract.js) が __VELLUMTRACK_HINOTES_CONTRACT__ を公開していません');
}

// The same normalisation the HiNotes automation applies to the template buttons.
export function normalizeTemplateLabel(text) {
    return CONTRACT.normalizeTemplateLabel(text);
}
