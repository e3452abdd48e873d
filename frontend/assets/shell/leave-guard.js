// The question the shell asks before it leaves a screen whose changes are not saved.

import {button, el} from '../lib/dom.js';

let leaveGuardOpen = false;

// Asks before the shell leaves a screen with unsaved changes: stay, leave them, or save them and
// leave once the save succeeded. `labels` name what would be lost.
export function LeaveGuardDialog({labels, save, onLeave}) {
    if (leaveGuardOpen) {
        return;
    }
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
    const discard = button('破棄して移動', {
        className: 'button--quiet',
        onClick: () => {
            close();
            onLeave();
        },
    });
    const saveButton = button('保存して移動', {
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
            el('p', {class: 'consent-dialog__lead', text: '別の画面へ移動すると、次のタブの未保存の変更は失われます。'}),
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
