// The output folders and the file-name templates with their preview.

import {el} from '../lib/dom.js';
import {createField, createFieldHint, folderField, labelFor, variableChips} from './fields.js';

const FILE_NAME_CHIPS = Object.freeze([
    Object.freeze({token: '{{実行日}}', label: '実行日 (YYYYMMDD)'}),
    Object.freeze({token: '{{実行日時}}', label: '実行日時 (YYYYMMDD-HHMMSS)'}),
    Object.freeze({token: '{{会議日}}', label: '会議日 (取得不可なら実行日)'}),
    Object.freeze({token: '{{会議タイトル}}', label: '会議タイトル'}),
]);

const FILE_NAME_PREVIEW_VALUES = Object.freeze([
    ['{{実行日}}', '20260718'],
    ['{{実行日時}}', '20260718-153000'],
    ['{{会議日}}', '20260625'],
    ['{{会議タイトル}}', '四半期事業レビュー'],
]);

// The shape of the name only; the saved file's name follows the back end's rules.
function previewFileName(template, extension) {
    let name = String(template ?? '');
    for (const [token, value] of FILE_NAME_PREVIEW_VALUES) {
        name = name.split(token).join(value);
    }
    return name.replace(/[<>:"/\\|?*]/g, '_') + extension;
}

function fileNameTemplateField(caption, text, extension, onChange) {
    const field = createField(caption);
    const input = el('input', {type: 'text', value: text ?? ''});
    const preview = createFieldHint('');
    const changed = (value) => {
        preview.textContent = `プレビュー: ${previewFileName(value, extension)}`;
        onChange(value);
    };
    preview.textContent = `プレビュー: ${previewFileName(input.value, extension)}`;
    input.addEventListener('input', () => changed(input.value));
    field.append(variableChips(input, FILE_NAME_CHIPS, changed));
    labelFor(field, input);
    field.append(input, preview);
    return field;
}

// The folders and file names of the exports and the re-summaries; the re-summaries' folder may
// stay empty to share the exports'.
export function outputSection(ctx, pickFolder) {
    const view = ctx.view;
    return [
        folderField({
            labelText: 'エクスポート(txt)の保存先',
            value: view.output_root ?? '',
            onPick: () => pickFolder('output_root'),
        }),
        fileNameTemplateField('エクスポート(txt)のファイル名', view.export_file_name_template, '.txt',
                              (value) => ctx.patch({export_file_name_template: value})),
        folderField({
            labelText: '再要約(md)の保存先',
            value: view.resummary_output_root ?? '',
            emptyText: '空欄ならエクスポートと同じ保存先',
            onPick: () => pickFolder('resummary_output_root'),
            onClear: () => {
                ctx.patch({resummary_output_root: ''});
                ctx.render();
            },
        }),
        fileNameTemplateField('再要約(md)のファイル名', view.resummary_file_name_template, '.md',
                              (value) => ctx.patch({resummary_file_name_template: value})),
    ];
}
