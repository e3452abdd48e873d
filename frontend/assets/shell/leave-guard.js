// The question the shell asks before it leaves a screen whose changes are not saved.

import {button, el} from '../lib/dom.js';

let leaveGuardOpen = false;

// What the question says when the user moves to another screen and when the window closes.
const LEAVE_TEXTS = Object.freeze({
    move: Object.freeze({lead: '別の画面へ移動すると、次のタブの未保存の変更は失われます。',
                         discard: '破棄して移動', save: '保存して移動'}),
    close: Object.freeze({lead: 'ウィンドウを閉じると、次のタブの未保存の変更は失われます。',
                          discard: '破棄して閉じる', save: '保存して閉じる'}),
});

// Asks before the shell leaves a screen with unsaved changes: stay, leave them, or save them and
// leave once the save succeeded. `labels` name what would be lost; `closing` says that the window
// goes rather than the screen.
export function LeaveGuardDialog({labels, save, onLeave, closing = false}) {
    if (leaveGuardOpen) {
        return;
    }
    const texts = closing ? LEAVE_TEXTS.close : LEAVE_TEXTS.move;
    leaveGuardOpen = true;
    let saving = false;
    const close = () => {
        if (dialog.open) {
            dialog.close();
        }
        dialog.remove();
        leaveGuardOpen = false;
    };
    const cancel = button('キャンセル', {onClick: () => close()});
    const discard = button(texts.discard, {
        className: 'button--quiet',
        onClick: () => {
            close();
            onLeave();
        },
    });
    const saveButton = button(texts.save, {
        className: 'primary',
        onClick: async () => {
            saving = true;
            cancel.disabled = discard.disabled = saveButton.disabled = true;
            let ok;
            try {
                ok = (await save()) === true;
            } catch (_) {
                ok = false;
            }
            close();
            if (ok) {
                onLeave();
            }
        },
    });
    const dialog = el('dialog', {class: 'consent-dialog leave-guard', attrs: {'aria-labelledby': 'leave-guard-title'}}, [
        el('div', {class: 'consent-dialog__content'}, [
            el('h2', {class: 'consent-dialog__title', id: 'leave-guard-title', text: '保存していない変更があります'}),
            el('p', {class: 'consent-dialog__lead', text: texts.lead}),
            el('ul', {class: 'leave-guard__tabs'}, (labels || []).map((label) => el('li', {text: label}))),
            el('div', {class: 'consent-dialog__actions'}, [cancel, discard, saveButton]),
        ]),
    ]);
    dialog.addEventListener('cancel', (event) => {
        event.preventDefault();
        if (!saving) {
            close();
        }
    });
    dialog.addEventListener('click', (event) => {
        if (event.target === dialog && !saving) {
            close();
        }
    });
    document.body.append(dialog);
    dialog.showModal();
    cancel.focus();
}
