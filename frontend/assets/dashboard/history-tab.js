// The history tab: the newest notes of the ledger with their state, their output folder and, for
// a failed note, its cause and a retry.

import {button, el, keyed, skeletonLine} from '../lib/dom.js';
import {formatDateTime} from '../lib/format.js';
import {ERROR_CATEGORY_LABELS, NOTE_STATE_BADGES, NOTE_STATE_LABELS} from './labels.js';
import {openHinotesButton} from './checklist.js';
import {runPhaseView} from './state.js';

// The history tab's rows; get_dashboard_state answers as many (kDashboardNoteLimit).
const HISTORY_ROWS = 20;

function noteTitle(note) {
    return note.generated_title !== null && note.generated_title !== undefined
        ? note.generated_title
        : note.original_file_name;
}

function noteRow(d, note) {
    const folderError = d.s.folderError;
    return el('div', {class: 'history-item'}, [
        el('div', {class: 'history-item__row'}, [
            el('div', {class: 'history-item__main'}, [
                el('p', {class: 'history-item__title', text: noteTitle(note)}),
                el('p', {class: 'history-item__meta', text: formatDateTime(note.updated_at_ms)}),
            ]),
            el('div', {class: 'history-item__side'}, [
                el('span', {
                    class: `status-badge status-badge--${NOTE_STATE_BADGES[note.state] || 'muted'}`,
                    text: NOTE_STATE_LABELS[note.state] ?? note.state,
                }),
                note.output_dir ? keyed(button('出力フォルダを開く', {
                    icon: 'folder',
                    onClick: () => d.actions.openOutputFolder(note.note_id),
                }), `folder:${note.note_id}`) : null,
            ]),
        ]),
        folderError && folderError.noteId === note.note_id
            ? el('p', {class: 'history-item__folder-error result warn', attrs: {role: 'status'}, text: folderError.text})
            : null,
    ]);
}

function noteError(d, note) {
    const category = ERROR_CATEGORY_LABELS[note.last_error_category] ?? note.last_error_category;
    return el('div', {class: 'history-item__error'}, [
        el('p', {
            class: 'history-item__cause',
            text: `原因: ${category}${note.last_error ? ` — ${note.last_error}` : ''}`,
        }),
        el('div', {class: 'row'}, [
            keyed(openHinotesButton(d, false), `open:${note.note_id}`),
            note.retryable === true ? keyed(button('再試行', {
                icon: 'refresh',
                disabled: runPhaseView(d.s.phase, d.s.outcome).runDisabled,
                onClick: () => d.actions.startManualRun(),
            }), `retry:${note.note_id}`) : null,
        ]),
    ]);
}

// The history tab: the newest notes with their errors, or grey bars until the first answer.
export function historyTab(d) {
    const s = d.s;
    const list = el('div', {class: 'history-list'});
    if (!s.state && s.stateError === null) {
        for (let i = 0; i < 3; i += 1) {
            list.append(el('div', {class: 'history-item history-item--skeleton'},
                           [skeletonLine('lg'), skeletonLine('sm')]));
        }
        return list;
    }
    // The back end answers only the newest rows, newest first; the ledger may hold many more.
    const notes = s.state && Array.isArray(s.state.notes) ? [...s.state.notes] : [];
    notes.sort((a, b) => (b.updated_at_ms ?? 0) - (a.updated_at_ms ?? 0));
    if (notes.length === 0) {
        list.append(el('p', {class: 'hint', text: '処理履歴はまだありません。'}));
        return list;
    }
    for (const note of notes.slice(0, HISTORY_ROWS)) {
        const item = noteRow(d, note);
        // A done note's error is history: the ledger keeps it, the row shows none.
        if (note.last_error_category && note.state !== 'completed') {
            item.append(noteError(d, note));
        }
        list.append(item);
    }
    return list;
}
