// The re-summary templates: the list's pure changes and the editor of the settings screen.

import {button, el} from '../lib/dom.js';
import {fieldGroup, textAreaField, textField, variableChips} from './fields.js';

const PROMPT_PLACEHOLDERS = Object.freeze(
    ['{{文字起こし}}', '{{HiNotes要約}}', '{{ノートタイトル}}'].map((token) => Object.freeze({token})));

function newTemplate(id) {
    return {id, name: '新しいテンプレート', system_instructions: '', prompt_body: ''};
}

function copyTemplate(template, id) {
    return {
        id,
        name: `${template.name} のコピー`,
        system_instructions: template.system_instructions,
        prompt_body: template.prompt_body,
    };
}

function upsertTemplate(list, template) {
    const index = list.findIndex((entry) => entry.id === template.id);
    if (index < 0) {
        return [...list, template];
    }
    return list.map((entry, i) => (i === index ? template : entry));
}

function removeTemplate(list, id) {
    return list.filter((entry) => entry.id !== id);
}

function keepSelectedTemplate(list, id) {
    if (list.some((entry) => entry.id === id)) {
        return id;
    }
    return list.length > 0 ? list[0].id : '';
}

function randomUuid() {
    if (typeof crypto.randomUUID === 'function') {
        return crypto.randomUUID();
    }
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function shownTemplate(list, selectedId) {
    return list.find((entry) => entry.id === selectedId) || list[0] || null;
}

// The re-summary templates' editor: pick one, add, copy or delete one (the last one stays), and
// edit its name and prompts with the placeholder chips.
export function templateEditorSection(ctx) {
    const templates = () => (Array.isArray(ctx.view.resummary_templates) ? ctx.view.resummary_templates : []);
    const list = templates();
    const shown = shownTemplate(list, ctx.view.selected_resummary_template_id);
    const select = el('select', {attrs: {'aria-label': '再要約テンプレート'}},
                      list.map((entry) => el('option', {value: entry.id, text: entry.name})));
    if (shown) {
        select.value = shown.id;
    }
    select.addEventListener('change', () => {
        ctx.patch({selected_resummary_template_id: select.value});
        ctx.render();
    });
    const addTemplate = (template) => {
        ctx.patch({
            resummary_templates: upsertTemplate(templates(), template),
            selected_resummary_template_id: template.id,
        });
        ctx.render();
    };
    const current = () => (shown ? templates().find((entry) => entry.id === shown.id) || null : null);
    const group = fieldGroup('再要約テンプレート');
    group.append(el('div', {class: 'row'}, [
        select,
        button('新規テンプレート', {onClick: () => addTemplate(newTemplate(randomUuid()))}),
        button('複製', {
            disabled: !shown,
            onClick: () => {
                const source = current();
                if (source) {
                    addTemplate(copyTemplate(source, randomUuid()));
                }
            },
        }),
        button('削除', {
            disabled: list.length <= 1,
            onClick: () => {
                if (!shown || templates().length <= 1) {
                    return;
                }
                const remaining = removeTemplate(templates(), shown.id);
                ctx.patch({
                    resummary_templates: remaining,
                    selected_resummary_template_id:
                        keepSelectedTemplate(remaining, ctx.view.selected_resummary_template_id),
                });
                ctx.render();
            },
        }),
    ]));
    if (!shown) {
        return [group];
    }
    const edit = (key) => (value) => {
        const template = current();
        if (template) {
            ctx.patch({resummary_templates: upsertTemplate(templates(), {...template, [key]: value})});
        }
    };
    const chips = (onChange) => (area) => variableChips(area, PROMPT_PLACEHOLDERS, onChange);
    return [
        group,
        textField('テンプレート名', shown.name, edit('name'), {width: 'name'}),
        textAreaField('システムプロンプト', shown.system_instructions, edit('system_instructions'),
                      {rows: 4, buildButtons: chips(edit('system_instructions'))}),
        textAreaField('本文プロンプト', shown.prompt_body, edit('prompt_body'),
                      {rows: 10, buildButtons: chips(edit('prompt_body'))}),
    ];
}
