// Whether the template the settings name is still among HiNotes' template buttons, and the
// closest names when it is not.

import {normalizeTemplateLabel} from '../lib/template-label.js';

// Levenshtein distance over UTF-16 code units, as the page's texts are.
export function editDistance(a, b) {
    let previous = Array.from({length: b.length + 1}, (_, j) => j);
    for (let i = 1; i <= a.length; i += 1) {
        const row = [i];
        for (let j = 1; j <= b.length; j += 1) {
            const substitute = previous[j - 1] + (a.charCodeAt(i - 1) === b.charCodeAt(j - 1) ? 0 : 1);
            row.push(Math.min(previous[j] + 1, row[j - 1] + 1, substitute));
        }
        previous = row;
    }
    return previous[b.length];
}

// Up to three labels close to the configured name: those containing it or within it first, then
// the nearest, then in their order on the page.
export function templateSuggestions(configured, labels) {
    const n = normalizeTemplateLabel(configured);
    const kept = [];
    labels.forEach((label, i) => {
        const u = normalizeTemplateLabel(label);
        const contains = n !== '' && u !== '' && (n.includes(u) || u.includes(n));
        const d = editDistance(n, u);
        const g = Math.max(n.length, u.length);
        const close = g > 0 && d <= Math.ceil(0.6 * g);
        if (contains || close) {
            kept.push({label, contains, d, i});
        }
    });
    kept.sort((x, y) => (Number(y.contains) - Number(x.contains)) || (x.d - y.d) || (x.i - y.i));
    return kept.slice(0, 3).map((entry) => entry.label);
}

// Whether the configured template is among the labels; with no name set or no labels read yet
// there is nothing to warn about.
export function checkTemplateLabel(configured, labels) {
    const n = normalizeTemplateLabel(configured ?? '');
    const list = Array.isArray(labels) ? labels : [];
    if (n === '' || list.length === 0 || list.some((label) => normalizeTemplateLabel(label) === n)) {
        return {found: true};
    }
    return {found: false, configured, suggestions: templateSuggestions(configured, list)};
}
