// The form fields of the wizard and the settings screen: a caption, its control, a hint and an
// error under it. A field reports each change through its callback and keeps no state itself.

import {button, el, uniqueId} from '../lib/dom.js';

const CUSTOM_OPTION_VALUE = '__vellumtrack_custom__';
const CUSTOM_OPTION_LABEL = 'その他（手入力）';

// A field's label with its caption; the control follows it. `width` narrows it for numbers and
// names.
export function createField(labelText, width = 'standard') {
    const widthClass = width === 'num' ? ' field--w-num' : width === 'name' ? ' field--w-name' : '';
    return el('label', {class: `field${widthClass}`}, [el('span', {text: labelText})]);
}

// The grey line under a field.
export function createFieldHint(text) {
    return el('p', {class: 'field__hint', text});
}

function createFieldError(text) {
    return el('p', {class: 'field__error', text});
}

function applyFieldStatus(field, options = {}) {
    if (options.error) {
        field.classList.add('field--error');
        const control = field.querySelector('input, select, textarea');
        if (control) {
            control.setAttribute('aria-invalid', 'true');
        }
        field.append(createFieldError(options.error));
    }
    if (options.sub) {
        field.append(createFieldHint(options.sub));
    }
    return field;
}

// A field label whose own control is not its first labelable element (chips stand before it)
// must name that control, or a click on the caption would press the first chip.
export function labelFor(field, control) {
    control.id = control.id || uniqueId('field-control');
    field.htmlFor = control.id;
}

// A one-line text field.
export function textField(label, value, onChange, options = {}) {
    const field = createField(label, options.width);
    const input = el('input', {
        type: 'text',
        value: value ?? '',
        placeholder: options.placeholder,
        on: {input: () => onChange(input.value)},
    });
    field.append(input);
    return applyFieldStatus(field, options);
}

// A time of day, to the minute.
export function timeField(label, value, onChange, options = {}) {
    const field = createField(label);
    const input = el('input', {
        type: 'time',
        step: '60',
        value: value ?? '',
        disabled: Boolean(options.disabled),
        on: {input: () => onChange(input.value)},
    });
    field.append(input);
    return applyFieldStatus(field, options);
}

function optionText(entry) {
    return entry.beta ? `${entry.label}（BETA）` : entry.label;
}

// A choice from a catalogue. With `allowCustom` (the default) a last option opens a box for a
// value the catalogue lacks; without it, only the catalogue's values and the stored one.
export function catalogueSelect(label, catalogue, value, onChange, options = {}) {
    const allowCustom = options.allowCustom !== false;
    const current = value ?? '';
    const field = createField(label);
    const known = catalogue.some((entry) => entry.value === current);
    const select = el('select');
    if (!allowCustom) {
        if (!known) {
            // A stored value the catalogue does not know is shown and kept, never replaced.
            select.append(el('option', {
                value: current,
                text: current === '' ? '（未選択）' : `${current}（現在の設定値）`,
            }));
        }
        for (const entry of catalogue) {
            select.append(el('option', {value: entry.value, text: optionText(entry)}));
        }
        select.value = current;
        select.addEventListener('change', () => onChange(select.value));
        field.append(select);
        return applyFieldStatus(field, options);
    }
    for (const entry of catalogue) {
        select.append(el('option', {value: entry.value, text: optionText(entry)}));
    }
    select.append(el('option', {value: CUSTOM_OPTION_VALUE, text: CUSTOM_OPTION_LABEL}));
    select.value = known ? current : CUSTOM_OPTION_VALUE;
    const custom = el('input', {
        type: 'text',
        class: 'field__custom',
        placeholder: '手入力の値',
        value: known ? '' : current,
        hidden: known,
        on: {input: () => onChange(custom.value)},
    });
    select.addEventListener('change', () => {
        if (select.value === CUSTOM_OPTION_VALUE) {
            custom.hidden = false;
            onChange(custom.value);
        } else {
            custom.hidden = true;
            onChange(select.value);
        }
    });
    field.append(select, custom);
    return applyFieldStatus(field, options);
}

function digitsOnly(text) {
    return String(text ?? '').replace(/[^0-9]/g, '');
}

function parseDigits(text) {
    return text === '' ? null : Number(text);
}

// A whole number: anything but digits is dropped as it is typed, and an empty box is null.
// `options.check` puts a checkbox beside it (the limit's 上限を設けない).
export function numberField(label, value, onChange, options = {}) {
    const field = createField(label, 'num');
    const input = el('input', {
        type: 'text',
        inputMode: 'numeric',
        value: value === null || value === undefined ? '' : String(value),
        disabled: Boolean(options.disabled),
    });
    input.addEventListener('input', () => {
        const filtered = digitsOnly(input.value);
        if (filtered !== input.value) {
            input.value = filtered;
        }
        onChange(parseDigits(filtered));
    });
    field.append(input);
    applyFieldStatus(field, options);
    if (!options.check) {
        return field;
    }
    const check = options.check;
    const box = el('input', {
        type: 'checkbox',
        checked: Boolean(check.checked),
        disabled: Boolean(check.disabled),
        on: {change: () => check.onChange(box.checked)},
    });
    const checkRow = el('label', {class: check.disabled ? 'field-check field-check--disabled' : 'field-check'},
                        [box, el('span', {text: check.label})]);
    return el('div', {class: 'field-check-wrap'}, [field, checkRow]);
}

// A folder picked through the dialog and shown as its path; `onClear` adds a button that empties it.
export function folderField(options) {
    const value = options.value ?? '';
    const shown = value === '' ? (options.emptyText ?? '未選択') : value;
    const row = el('div', {class: 'row'}, [
        button('フォルダを選択', {icon: 'folder', onClick: () => options.onPick()}),
        el('span', {class: 'settings-path', text: shown, title: shown}),
        options.onClear ? button('クリア', {disabled: value === '', onClick: () => options.onClear()}) : null,
    ]);
    const field = el('div', {class: 'field'}, [el('span', {text: options.labelText}), row]);
    return applyFieldStatus(field, options);
}

// A text area; `buildButtons` puts a row of buttons (the placeholder chips) above it.
export function textAreaField(label, value, onChange, options = {}) {
    const field = createField(label);
    const area = el('textarea', {rows: options.rows ?? 4});
    // Through the property, so that an untouched field has its caret at the end of its text.
    area.value = value ?? '';
    area.addEventListener('input', () => onChange(area.value));
    if (options.buildButtons) {
        field.append(options.buildButtons(area));
        labelFor(field, area);
    }
    field.append(area);
    return applyFieldStatus(field, options);
}

function insertAtCaret(text, token, index) {
    const at = Math.min(Math.max(Number.isFinite(index) ? Math.trunc(index) : text.length, 0), text.length);
    return {text: text.slice(0, at) + token + text.slice(at), caret: at + token.length};
}

// Chips for a text area or a one-line input: a click inserts the token at the caret.
export function variableChips(control, chips, onChange) {
    return el('div', {class: 'row variable-chips'}, chips.map((chip) => button(chip.label ?? chip.token, {
        className: 'variable-chip',
        onClick: () => {
            const start = typeof control.selectionStart === 'number' ? control.selectionStart : control.value.length;
            const {text, caret} = insertAtCaret(control.value, chip.token, start);
            control.value = text;
            control.focus();
            control.setSelectionRange(caret, caret);
            onChange(text);
        },
    })));
}

// A switch with its title and, under it, `options.sub`.
export function toggleField(title, state, onChange, options = {}) {
    const box = el('input', {
        type: 'checkbox',
        checked: Boolean(state),
        disabled: Boolean(options.disabled),
        on: {change: () => onChange(box.checked)},
    });
    return el('label', {class: options.disabled ? 'settings-toggle settings-toggle--disabled' : 'settings-toggle'}, [
        box,
        el('span', {class: 'settings-toggle__body'}, [
            el('span', {class: 'settings-toggle__title', text: title}),
            options.sub ? el('span', {class: 'settings-toggle__sub', text: options.sub}) : null,
        ]),
    ]);
}

// A caption over controls that are no single field: the engine cards, the key row.
export function fieldGroup(label) {
    return el('div', {class: 'field field--stack'}, [el('span', {text: label})]);
}
