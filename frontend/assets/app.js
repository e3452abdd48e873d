// The main window's page: the shell with its boot, the dashboard, the first-run setup wizard, the
// settings screen with its editors, the update notices and the shared form builders.
//
// No UI framework: each screen keeps its state in plain variables and rebuilds its elements from
// that state. Changes that leave the layout alone only update the state, so typing keeps the caret.
// The page runs under a strict content security policy: no inline script, no inline style
// attributes (styles are set through the CSSOM), no eval.

// ==== shell: back-end calls, icons, catalogues ================================================

import {APP_VERSION, DONATION} from './configuration.js';

// The HiNotes DOM contract (a classic script loaded just before this module) must have published
// its object; without it the dashboard's template check cannot work, so loading stops here.
const CONTRACT = globalThis.__VELLUMTRACK_HINOTES_CONTRACT__;
if (!CONTRACT || typeof CONTRACT.normalizeTemplateLabel !== 'function') {
    throw new Error(
        'HiNotes DOM 契約モジュール (hinotes-contract.js) が __VELLUMTRACK_HINOTES_CONTRACT__ を公開していません');
}

const NO_BACKEND_TEXT = 'バックエンドに接続できません';

// A rejection as the text that screens show: the back end rejects with its text already.
export function errorText(error) {
    if (typeof error === 'string') {
        return error;
    }
    if (error instanceof Error) {
        return error.message;
    }
    if (error === undefined || error === null) {
        return '';
    }
    return String(error);
}

// The framework's page-side channel; its rejections are the back end's texts already.
function callChannel(member, ...args) {
    const ipc = window.__VELLUMTRACK_IPC__;
    if (!ipc || typeof ipc[member] !== 'function') {
        return Promise.reject(NO_BACKEND_TEXT);
    }
    try {
        return Promise.resolve(ipc[member](...args));
    } catch (error) {
        return Promise.reject(errorText(error));
    }
}

export function invokeCommand(name, args = {}) {
    return callChannel('invoke', name, args);
}

// The handler gets the framework's event record ({event, payload}).
export function listenEvent(name, handler) {
    return callChannel('listen', name, handler);
}

// Element builder. `attrs` become attributes (true → "true", false/null → absent), `on` event
// listeners, every other key a property; children may be nested arrays and skip null/false.
export function el(tag, options = {}, children = []) {
    const node = document.createElement(tag);
    const {class: className, text, attrs, on, ...props} = options;
    if (className) {
        node.className = className;
    }
    if (text !== undefined && text !== null) {
        node.textContent = String(text);
    }
    for (const [key, value] of Object.entries(attrs || {})) {
        if (value !== undefined && value !== null && value !== false) {
            node.setAttribute(key, value === true ? 'true' : String(value));
        }
    }
    for (const [key, value] of Object.entries(props)) {
        if (value !== undefined) {
            node[key] = value;
        }
    }
    for (const [event, handler] of Object.entries(on || {})) {
        node.addEventListener(event, handler);
    }
    appendChildren(node, children);
    return node;
}

function appendChildren(node, children) {
    for (const child of [children].flat(Infinity)) {
        if (child !== null && child !== undefined && child !== false) {
            node.append(child);
        }
    }
}

// A plain button (never a submit button) with an optional icon in front of its text.
function button(label, {icon, className, onClick, disabled = false, attrs} = {}) {
    const node = el('button', {
        class: className,
        type: 'button',
        disabled,
        attrs,
        on: onClick ? {click: onClick} : undefined,
    }, [el('span', {text: label})]);
    return icon ? prependIcon(node, icon) : node;
}

let uniqueCounter = 0;
function uniqueId(prefix) {
    uniqueCounter += 1;
    return `${prefix}-${uniqueCounter}`;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

// Each icon: shapes on a 24 by 24 grid, drawn as lines.
const ICON_SHAPES = {
    dashboard: [
        ['rect', {x: 3, y: 3, width: 7, height: 10, rx: 1.5}],
        ['rect', {x: 3, y: 16, width: 7, height: 5, rx: 1.5}],
        ['rect', {x: 14, y: 3, width: 7, height: 5, rx: 1.5}],
        ['rect', {x: 14, y: 11, width: 7, height: 10, rx: 1.5}],
    ],
    settings: [
        ['path', {d: 'M19.4 10.2L21.8 10.2L21.8 13.8L19.4 13.8L18.5 16L20.2 17.7L17.7 20.2L16 18.5L13.8 19.4' +
                     'L13.8 21.8L10.2 21.8L10.2 19.4L8 18.5L6.3 20.2L3.8 17.7L5.5 16L4.6 13.8L2.2 13.8L2.2 10.2' +
                     'L4.6 10.2L5.5 8L3.8 6.3L6.3 3.8L8 5.5L10.2 4.6L10.2 2.2L13.8 2.2L13.8 4.6L16 5.5L17.7 3.8' +
                     'L20.2 6.3L18.5 8Z'}],
        ['circle', {cx: 12, cy: 12, r: 3}],
    ],
    play: [['path', {d: 'M7 4l12 8-12 8z'}]],
    spinner: [['path', {d: 'M21 12a9 9 0 1 1-9-9'}]],
    stop: [['rect', {x: 6, y: 6, width: 12, height: 12, rx: 2}]],
    refresh: [
        ['path', {d: 'M20 11a8 8 0 0 0-14.5-4.5'}],
        ['path', {d: 'M5 3v4h4'}],
        ['path', {d: 'M4 13a8 8 0 0 0 14.5 4.5'}],
        ['path', {d: 'M19 21v-4h-4'}],
    ],
    save: [
        ['path', {d: 'M5 3h11l5 5v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z'}],
        ['path', {d: 'M7 3v5h8V3'}],
        ['path', {d: 'M7 21v-7h10v7'}],
    ],
    folder: [['path', {d: 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'}]],
    open: [
        ['path', {d: 'M14 4h6v6'}],
        ['path', {d: 'M20 4l-9 9'}],
        ['path', {d: 'M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5'}],
    ],
    check: [['path', {d: 'M5 12.5l4.5 4.5L19 7.5'}]],
    'arrow-right': [
        ['path', {d: 'M5 12h14'}],
        ['path', {d: 'M13 6l6 6-6 6'}],
    ],
};

export function createIcon(name) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    const attributes = {
        viewBox: '0 0 24 24',
        width: '18',
        height: '18',
        fill: 'none',
        stroke: 'currentColor',
        'stroke-width': '2',
        'stroke-linecap': 'round',
        'stroke-linejoin': 'round',
        'aria-hidden': 'true',
        focusable: 'false',
        class: name === 'spinner' ? 'icon icon--spin' : 'icon',
    };
    for (const [key, value] of Object.entries(attributes)) {
        svg.setAttribute(key, value);
    }
    for (const [tag, shapeAttributes] of ICON_SHAPES[name] || []) {
        const shape = document.createElementNS(SVG_NS, tag);
        for (const [key, value] of Object.entries(shapeAttributes)) {
            shape.setAttribute(key, String(value));
        }
        svg.append(shape);
    }
    return svg;
}

export function prependIcon(element, name) {
    element.insertBefore(createIcon(name), element.firstChild);
    return element;
}

function plainOptions(values) {
    return Object.freeze(values.map((value) => Object.freeze({value, label: value})));
}

export const HINOTES_TEMPLATE_OPTIONS = Object.freeze([
    Object.freeze({value: '通常会議', label: '通常会議（デフォルト）'}),
    ...plainOptions([
        '心理療法メモ (ベータ版)',
        '週次チームミーティング',
        '1on1ミーティング',
        'ビジネス通話',
        '講義録画',
        'メモ',
        'ポッドキャスト',
        'Daily Meeting',
        '日常通話',
        '授業',
    ]),
]);

export const HINOTES_LANGUAGE_OPTIONS = plainOptions([
    '自動', '日本語', 'English英語', '繁體中文繁体中国語', 'Deutschドイツ語', 'Françaisフランス語',
    'Españolスペイン語', 'Italianoイタリア語', 'Nederlandsオランダ語', 'Portuguêsポルトガル語',
    'Svenskaスウェーデン語', 'Polskiポーランド語', 'Shqipアルバニア語', 'العربيةアラビア語',
    'Հայերենアルメニア語', 'Azərbaycan diliアゼルバイジャン語', 'Башҡорт телеba', 'Euskaraバスク語',
    'Беларускаяベラルーシ語', 'বাংলাベンガル語', 'မြန်မာミャンマー語', 'Brezhonegブルトン語',
    'Българскиブルガリア語', 'Catalàカタロニア語', 'Hrvatskiクロアチア語', 'Češtinaチェコ語',
    'ភាសាខ្មែរクメール語', 'Danskデンマーク語', 'Esperantoエスペラント語', 'Eestiエストニア語',
    'English (Singapore)英語 (シンガポール)', 'Suomiフィンランド語', 'Galegoガリシア語', 'ქართულიジョージア語',
    'Ελληνικάギリシャ語', 'ગુજરાતીグジャラート語', 'עבריתヘブライ語', 'हिन्दीヒンディー語', 'Magyarハンガリー語',
    'Íslenskaアイスランド語', 'Bahasa Indonesiaインドネシア語', 'Basa Jawaジャワ語', 'ಕನ್ನಡカンナダ語',
    'Қазақ тіліカザフ語', 'Кыргызчаキルギス語', '한국어韓国語', 'Latinaラテン語', 'Latviešuラトビア語',
    'Lietuviųリトアニア語', 'Македонскиマケドニア語', 'Maltiマルタ語', 'Te Reo Māoriマオリ語', 'मराठीマラーティー語',
    'नेपालीネパール語', 'Norsk Bokmålノルウェー語(ブークモール)', 'پښتوパシュトゥー語', 'فارسیペルシア語',
    'ਪੰਜਾਬੀパンジャブ語', 'Românăルーマニア語', 'Русскийロシア語', 'Српскиセルビア語', 'සිංහලシンハラ語',
    'Slovenčinaスロバキア語', 'Slovenščinaスロベニア語', 'Soomaaliソマリ語', 'Kiswahiliスワヒリ語',
    'Tagalogフィリピノ語', 'Тоҷикӣタジク語', 'தமிழ்タミル語', 'తెలుగుテルグ語', 'ไทยタイ語', 'Türkçeトルコ語',
    'Українськаウクライナ語', 'اردوウルドゥー語', "O'zbekウズベク語", 'Tiếng Việtベトナム語', 'Cymraegウェールズ語',
]);

export const HINOTES_MODEL_OPTIONS = Object.freeze([
    ['GPT-5', false],
    ['GPT-5.4', true],
    ['GPT-4.1', false],
    ['Gemini 3.1 Pro', true],
    ['Gemini 3 Flash', true],
    ['Claude Sonnet 4.6', true],
    ['Claude Sonnet 4.5', true],
].map(([value, beta]) => Object.freeze({value, label: value, beta})));

export const OPENAI_MODEL_OPTIONS = plainOptions(['gpt-5.4-mini', 'gpt-5.4-nano', 'gpt-5.6-luna']);

export const CODEX_MODEL_OPTIONS = Object.freeze([
    Object.freeze({value: '', label: '既定（Codex CLI の設定に従う）'}),
    Object.freeze({value: 'gpt-5.6-terra', label: 'gpt-5.6-terra（バランス）'}),
    Object.freeze({value: 'gpt-5.6-luna', label: 'gpt-5.6-luna（軽量）'}),
    Object.freeze({value: 'gpt-5.4-mini', label: 'gpt-5.4-mini（軽量・前世代）'}),
]);

export const RESUMMARY_ENGINE_OPTIONS = Object.freeze([
    Object.freeze({
        value: 'openai_api',
        label: 'OpenAI API',
        sub: '登録した APIキーで直接呼び出します。OpenAI の従量課金が発生します。',
    }),
    Object.freeze({
        value: 'codex_cli',
        label: 'Codex CLI',
        sub: '自分でインストール・ログイン済みの Codex CLI を起動し、ChatGPT サブスクリプション枠で処理します。',
    }),
]);

const CODEX_USAGE_NOTICE =
    'この再要約は、あなたの PC にインストールされた Codex CLI を起動して実行します。消費するのは ChatGPT サブスクリプションの利用枠で、普段の ChatGPT 利用と共通です（使いすぎると通常の ChatGPT / Codex が一時的に使えなくなることがあります）。';

export const ENGINE_PROFILES = Object.freeze({
    openai_api: Object.freeze({
        showApiKey: true,
        showCodexEnvironment: false,
        quotaNotice: null,
        showConsentTerms: false,
        modelLabel: 'OpenAIモデル（再要約）',
        modelOptions: OPENAI_MODEL_OPTIONS,
        modelKey: 'openai_model',
    }),
    codex_cli: Object.freeze({
        showApiKey: false,
        showCodexEnvironment: true,
        quotaNotice: CODEX_USAGE_NOTICE,
        showConsentTerms: true,
        modelLabel: 'Codexモデル（再要約）',
        modelOptions: CODEX_MODEL_OPTIONS,
        modelKey: 'codex_model',
    }),
});

export function engineProfile(value) {
    return value === 'codex_cli' ? ENGINE_PROFILES.codex_cli : ENGINE_PROFILES.openai_api;
}

const CUSTOM_OPTION_VALUE = '__vellumtrack_custom__';
const CUSTOM_OPTION_LABEL = 'その他（手入力）';

// The same normalisation the HiNotes automation applies to the template buttons.
export function normalizeTemplateLabel(text) {
    return CONTRACT.normalizeTemplateLabel(text);
}

// ==== shared form sections and engine panels ==================================================

export const NUMERIC_SETTINGS = Object.freeze([
    Object.freeze({key: 'wait_minutes', label: '待機時間（分）', min: 1}),
    Object.freeze({key: 'max_notes_per_run', label: '1回の処理件数上限', min: 1}),
]);

export const UNLIMITED_LIMIT_FLOOR = 1;

const SCHEDULE_TIME_PATTERN = /^(?:[01][0-9]|2[0-3]):[0-5][0-9]$/;

export const SUMMARY_CONDITIONS_LEAD = 'HiNotes に渡すテンプレート・言語・モデルと、1回あたりの処理量を設定します。';
export const SCHEDULE_LEAD = '毎日決まった時刻に、自動で処理を実行します。';
const LIMIT_HINT_LIMITED = '1回の実行で処理するノート数の上限です。';
const LIMIT_HINT_UNLIMITED = '上限を設けず、見つかった未要約ノートを最後まで処理します。';
const WAIT_HINT =
    'ウィンドウが表示された後、各ノートの処理を始めるまでの待機時間です。HiDock 本体からのデータ転送が完了するのを待つために使います。';
const TIME_HINT = '24時間表記です。毎日この時刻に実行します。';

export const CONSENT_TITLE = 'Codex CLI モードの利用条件';
export const CONSENT_POINTS = Object.freeze([
    Object.freeze({
        heading: '使うのは、あなたの Codex CLI と、あなたの ChatGPT サブスクリプションです',
        body: 'Vellumtrack が再要約を代行するのではありません。あなたの PC にインストール済みの Codex CLI を起動し、あなたがログイン済みの ChatGPT アカウントで処理します。',
    }),
    Object.freeze({
        heading: '消費する枠は、普段の ChatGPT 利用と共通のプールです',
        body: '再要約が使うのは ChatGPT サブスクリプションの利用枠そのものです。議事録を十数本まとめて再要約すると、その時間帯の通常の ChatGPT 利用に影響することがあります。',
    }),
    Object.freeze({
        heading: 'OpenAI 利用規約の解釈は自己責任です',
        body: 'この使い方が OpenAI の利用規約に沿うかどうかの判断と、その結果の責任は利用者であるあなたにあります。判断がつかない場合は OpenAI API モードを使ってください。',
    }),
]);

const CODEX_LOGIN_BADGES = Object.freeze({
    chatgpt: {text: 'ChatGPT ログイン済み', tone: 'ok'},
    api_key: {text: 'APIキーでログイン', tone: 'warn'},
    unknown: {text: '未ログイン / 判定不能', tone: 'muted'},
});
const CODEX_NOT_FOUND_NOTICE =
    'Codex CLI が見つかりません。Node.js を入れたうえで npm install -g @openai/codex を実行し、PATH を通すか、上の欄に実行ファイルのフルパスを入力してください。';
const CODEX_API_KEY_NOTICE =
    'APIキーでログインしています。ChatGPT サブスク枠ではなくご自身の API アカウントに課金されます。';
const CODEX_SIGN_IN_NOTICE =
    'ChatGPT へのログインを確認できませんでした。ターミナルで codex login を実行してください。（判定できないだけの場合もあるため、このまま保存・実行はできます）';

export const PROMPT_PLACEHOLDERS = Object.freeze(
    ['{{文字起こし}}', '{{HiNotes要約}}', '{{ノートタイトル}}'].map((token) => Object.freeze({token})));

export function createField(labelText, width = 'standard') {
    const widthClass = width === 'num' ? ' field--w-num' : width === 'name' ? ' field--w-name' : '';
    return el('label', {class: `field${widthClass}`}, [el('span', {text: labelText})]);
}

export function createFieldHint(text) {
    return el('p', {class: 'field__hint', text});
}

export function createFieldError(text) {
    return el('p', {class: 'field__error', text});
}

export function applyFieldStatus(field, options = {}) {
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
function labelFor(field, control) {
    control.id = control.id || uniqueId('field-control');
    field.htmlFor = control.id;
}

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

export function digitsOnly(text) {
    return String(text ?? '').replace(/[^0-9]/g, '');
}

export function parseDigits(text) {
    return text === '' ? null : Number(text);
}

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

export function insertAtCaret(text, token, index) {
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

export function fieldGroup(label) {
    return el('div', {class: 'field field--stack'}, [el('span', {text: label})]);
}

export function checkNumericSetting(setting, value) {
    if (value === null || value === undefined || !Number.isInteger(value)) {
        return {key: setting.key, message: `${setting.label}は数字で入力してください。`};
    }
    if (value < setting.min) {
        return {key: setting.key, message: `${setting.label}は${setting.min}以上で入力してください。`};
    }
    return null;
}

export function numericSettingErrors(waitMinutes, maxNotesPerRun, unlimited) {
    const values = {wait_minutes: waitMinutes, max_notes_per_run: maxNotesPerRun};
    const errors = [];
    for (const setting of NUMERIC_SETTINGS) {
        if (setting.key === 'max_notes_per_run' && unlimited === true) {
            continue;
        }
        const error = checkNumericSetting(setting, values[setting.key]);
        if (error) {
            errors.push(error);
        }
    }
    return errors;
}

export function isScheduleTime(text) {
    return typeof text === 'string' && SCHEDULE_TIME_PATTERN.test(text);
}

// The schedule as stored after the daily timer refused it: the back end keeps it switched off.
// Read back, so that no screen shows a schedule on that no timer will run.
async function storedScheduleAfterRefusal(sent) {
    try {
        const view = await invokeCommand('load_settings');
        if (view && view.schedule) {
            return view.schedule;
        }
    } catch {
        // As the back end stores it.
    }
    return {...sent, enabled: false};
}

export function scheduleTimeError(schedule) {
    if (schedule && schedule.enabled === true && !isScheduleTime(schedule.time ?? '')) {
        return '実行時刻はHH:MM形式で入力してください。';
    }
    return null;
}

export function summaryConditionsSection(ctx) {
    const summaryChange = (member) => (value) => {
        ctx.patch({hinotes_summary: {...ctx.view.hinotes_summary, [member]: value}});
    };
    const summary = ctx.view.hinotes_summary || {};
    const unlimited = ctx.view.max_notes_per_run_unlimited === true;
    return [
        catalogueSelect('HiNotesテンプレート', HINOTES_TEMPLATE_OPTIONS, summary.template, summaryChange('template'),
                        {allowCustom: false}),
        catalogueSelect('言語', HINOTES_LANGUAGE_OPTIONS, summary.language, summaryChange('language'),
                        {allowCustom: false}),
        catalogueSelect('HiNotesモデル', HINOTES_MODEL_OPTIONS, summary.model, summaryChange('model'),
                        {allowCustom: false}),
        numberField('待機時間（分）', ctx.waitMinutes, (value) => ctx.setWaitMinutes(value),
                    {sub: WAIT_HINT, error: ctx.fieldError('wait_minutes')}),
        numberField('1回の処理件数上限', ctx.maxNotesPerRun, (value) => ctx.setMaxNotesPerRun(value), {
            error: ctx.fieldError('max_notes_per_run'),
            disabled: unlimited,
            sub: unlimited ? LIMIT_HINT_UNLIMITED : LIMIT_HINT_LIMITED,
            check: {
                label: '上限を設けない',
                checked: unlimited,
                onChange: (checked) => {
                    ctx.patch({max_notes_per_run_unlimited: checked});
                    ctx.render();
                },
            },
        }),
    ];
}

export function scheduleSection(ctx) {
    const schedule = ctx.view.schedule || {enabled: false, time: null};
    const parts = [toggleField('定期実行を有効にする', schedule.enabled === true, (enabled) => {
        ctx.patch({schedule: {...ctx.view.schedule, enabled}});
        ctx.render();
    })];
    if (schedule.enabled === true) {
        parts.push(timeField('実行時刻', schedule.time ?? '', (time) => {
            ctx.patch({schedule: {...ctx.view.schedule, time}});
        }, {sub: TIME_HINT, error: ctx.fieldError('schedule')}));
    }
    parts.push(el('div', {class: 'settings-note'}, [
        el('p', {class: 'settings-note__title', text: '完了のお知らせ'}),
        el('p', {
            class: 'settings-note__sub',
            text: '実行が終わると、デスクトップの通知でお知らせします。定期実行と、画面から実行したときの両方が対象です。',
        }),
    ]));
    return parts;
}

let engineGroupCounter = 0;

export function engineChoices({selected, onSelect, buildDetails}) {
    engineGroupCounter += 1;
    const name = `resummary-engine-${engineGroupCounter}`;
    const group = el('div', {class: 'engine-choices', attrs: {role: 'group', 'aria-label': '再要約エンジン'}});
    for (const engine of RESUMMARY_ENGINE_OPTIONS) {
        const radio = el('input', {
            type: 'radio',
            name,
            value: engine.value,
            checked: engine.value === selected,
            on: {change: () => {
                if (radio.checked) {
                    onSelect(engine.value);
                }
            }},
        });
        const card = el('div', {class: 'engine-choice'}, [
            el('label', {class: 'engine-choice__head'}, [
                radio,
                el('span', {class: 'engine-choice__body'}, [
                    el('span', {class: 'engine-choice__label', text: engine.label}),
                    el('span', {class: 'engine-choice__sub', text: engine.sub}),
                ]),
            ]),
        ]);
        if (engine.value === selected && buildDetails) {
            const details = [buildDetails(engine.value)].flat(Infinity).filter(Boolean);
            if (details.length > 0) {
                card.append(el('div', {class: 'engine-choice__details'}, details));
            }
        }
        group.append(card);
    }
    return group;
}

export function engineUsageNotice(engine) {
    const notice = engineProfile(engine).quotaNotice;
    return notice ? el('p', {class: 'settings-note', text: notice}) : null;
}

export function keepEngineFocus() {
    const active = document.activeElement;
    const hadRadio = active instanceof HTMLInputElement && active.type === 'radio';
    return () => {
        if (hadRadio) {
            const radio = document.querySelector('.engine-choice__head input:checked');
            if (radio) {
                radio.focus();
            }
        }
    };
}

export function needsCodexConsent(engine, acknowledged) {
    return engine === 'codex_cli' && acknowledged !== true;
}

export function consentPointsList() {
    return el('ol', {class: 'consent-points'}, CONSENT_POINTS.map((point) => el('li', {}, [
        el('div', {class: 'consent-points__head'}, [el('p', {class: 'consent-points__heading', text: point.heading})]),
        el('p', {class: 'consent-points__body', text: point.body}),
    ])));
}

let openConsentDialog = null;

export function CodexConsentDialog({onAgree, onDecline}) {
    if (openConsentDialog) {
        return;
    }
    let agreed = false;
    let closed = false;
    const decline = button('同意しない', {onClick: () => close()});
    const agree = button('同意して切り替える', {
        className: 'primary',
        onClick: async () => {
            agree.disabled = true;
            try {
                agreed = (await onAgree()) === true;
            } catch (_) {
                agreed = false;
            }
            close();
        },
    });
    const dialog = el('dialog', {class: 'consent-dialog', attrs: {'aria-labelledby': 'codex-consent-title'}}, [
        el('div', {class: 'consent-dialog__content'}, [
            el('h2', {class: 'consent-dialog__title', id: 'codex-consent-title', text: CONSENT_TITLE}),
            el('p', {
                class: 'consent-dialog__lead',
                text: 'Codex CLI モードに切り替える前に、次の3点をご確認ください。（この確認は初回だけです）',
            }),
            consentPointsList(),
            el('div', {class: 'consent-dialog__actions'}, [decline, agree]),
        ]),
    ]);
    function close() {
        if (closed) {
            return;
        }
        closed = true;
        if (dialog.open) {
            dialog.close();
        }
        dialog.remove();
        openConsentDialog = null;
        if (!agreed) {
            onDecline();
        }
    }
    dialog.addEventListener('cancel', (event) => {
        event.preventDefault();
        close();
    });
    dialog.addEventListener('click', (event) => {
        if (event.target === dialog) {
            close();
        }
    });
    openConsentDialog = dialog;
    document.body.append(dialog);
    dialog.showModal();
    decline.focus();
}

// The steps both screens follow around an engine choice: an engine that needs the consent is not
// set but asks; agreeing stores the consent at once and switches; declining falls back to the
// first engine when the consent-needing one is current.
export function engineConsentFlow({engine, acknowledged, setEngine, agreed, showFailure, redraw}) {
    const openConsent = () => CodexConsentDialog({
        onAgree: async () => {
            try {
                await invokeCommand('set_codex_mode_acknowledged', {value: true});
            } catch (error) {
                showFailure(`同意の保存に失敗しました: ${errorText(error)}`);
                redraw();
                return false;
            }
            agreed();
            redraw();
            return true;
        },
        onDecline: () => {
            if (engine() === 'codex_cli') {
                setEngine(RESUMMARY_ENGINE_OPTIONS[0].value, false);
                redraw();
            }
        },
    });
    const select = (value) => {
        if (needsCodexConsent(value, acknowledged())) {
            openConsent();
            redraw();
            return;
        }
        const restoreFocus = keepEngineFocus();
        setEngine(value, true);
        redraw();
        restoreFocus();
    };
    return {openConsent, select};
}

// The OpenAI key row of the wizard and the settings: its badge, a password box and the buttons
// that act on the box's text.
function apiKeyGroup({hasKey, placeholder, buttons, hint}) {
    const group = fieldGroup('OpenAI APIキー');
    const input = el('input', {
        type: 'password',
        placeholder,
        autocomplete: 'off',
        attrs: {'aria-label': 'OpenAI APIキー'},
    });
    group.append(
        el('div', {class: 'settings-keyline'}, [
            hasKey ? el('span', {class: 'status-badge status-badge--ok', text: '登録済み'})
                   : el('span', {class: 'status-badge status-badge--muted', text: '未登録'}),
            input,
            buttons(input),
        ]),
        createFieldHint(hint));
    return group;
}

export function newCodexProbe() {
    return {env: null, inspecting: false, autoInspected: false};
}

export function codexPanelView(env, inspecting) {
    if (inspecting) {
        return {
            pathText: '検査中…',
            versionText: '検査中…',
            loginBadge: {text: '検査中…', tone: 'muted'},
            notices: [],
            canInspect: false,
        };
    }
    if (!env) {
        return {
            pathText: '未検査',
            versionText: '未検査',
            loginBadge: {text: '未検査', tone: 'muted'},
            notices: [],
            canInspect: true,
        };
    }
    const notFound = env.source === 'not_found';
    let pathText = '見つかりません';
    if (env.executable_path) {
        const suffix = env.source === 'detected' ? '（自動検出）' : env.source === 'configured' ? '（手入力）' : '';
        pathText = env.executable_path + suffix;
    }
    const versionText = env.version ? env.version : notFound ? '—' : '取得できませんでした';
    const notices = env.error ? [env.error] : [];
    let loginBadge;
    if (notFound) {
        loginBadge = {text: '未検出', tone: 'muted'};
        notices.push(CODEX_NOT_FOUND_NOTICE);
    } else {
        loginBadge = CODEX_LOGIN_BADGES[env.login] || CODEX_LOGIN_BADGES.unknown;
        if (env.login === 'api_key') {
            notices.push(CODEX_API_KEY_NOTICE);
        } else if (env.login !== 'chatgpt') {
            notices.push(CODEX_SIGN_IN_NOTICE);
        }
    }
    return {pathText, versionText, loginBadge: {...loginBadge}, notices, canInspect: true};
}

export function codexPanel({probe, executablePath, onExecutablePathChange, onInspect}) {
    const view = codexPanelView(probe.env, probe.inspecting);
    const input = el('input', {
        type: 'text',
        value: executablePath ?? '',
        placeholder: '空欄なら PATH から自動検出します',
        on: {input: () => onExecutablePathChange(input.value)},
    });
    return [
        el('label', {class: 'field'}, [el('span', {text: '実行ファイルのパス'}), input]),
        el('div', {class: 'row'}, [
            el('span', {class: `status-badge status-badge--${view.loginBadge.tone}`, text: view.loginBadge.text}),
            el('span', {class: 'settings-path', text: view.pathText, title: view.pathText}),
            button('再検査', {icon: 'refresh', disabled: !view.canInspect, onClick: () => onInspect()}),
        ]),
        el('p', {class: 'hint', text: `バージョン: ${view.versionText}`}),
        view.notices.map((notice) => el('p', {class: 'hint', text: notice})),
    ];
}

export async function inspectCodex(probe, path, redraw) {
    if (probe.inspecting) {
        return;
    }
    probe.inspecting = true;
    probe.autoInspected = true;
    redraw();
    try {
        probe.env = await invokeCommand('inspect_codex_environment', {executablePath: path ?? ''});
    } catch (error) {
        probe.env = {
            executable_path: null,
            source: 'not_found',
            version: null,
            login: 'unknown',
            error: `Codex CLI の検査に失敗しました: ${errorText(error)}`,
        };
    }
    probe.inspecting = false;
    redraw();
}

export function newTemplate(id) {
    return {id, name: '新しいテンプレート', system_instructions: '', prompt_body: ''};
}

export function copyTemplate(template, id) {
    return {
        id,
        name: `${template.name} のコピー`,
        system_instructions: template.system_instructions,
        prompt_body: template.prompt_body,
    };
}

export function upsertTemplate(list, template) {
    const index = list.findIndex((entry) => entry.id === template.id);
    if (index < 0) {
        return [...list, template];
    }
    return list.map((entry, i) => (i === index ? template : entry));
}

export function removeTemplate(list, id) {
    return list.filter((entry) => entry.id !== id);
}

export function keepSelectedTemplate(list, id) {
    if (list.some((entry) => entry.id === id)) {
        return id;
    }
    return list.length > 0 ? list[0].id : '';
}

// ==== template and file-name editors ==========================================================

export const FILE_NAME_CHIPS = Object.freeze([
    Object.freeze({token: '{{実行日}}', label: '実行日 (YYYYMMDD)'}),
    Object.freeze({token: '{{実行日時}}', label: '実行日時 (YYYYMMDD-HHMMSS)'}),
    Object.freeze({token: '{{会議日}}', label: '会議日 (取得不可なら実行日)'}),
    Object.freeze({token: '{{会議タイトル}}', label: '会議タイトル'}),
]);

export const FILE_NAME_PREVIEW_VALUES = Object.freeze([
    ['{{実行日}}', '20260718'],
    ['{{実行日時}}', '20260718-153000'],
    ['{{会議日}}', '20260625'],
    ['{{会議タイトル}}', '四半期事業レビュー'],
]);

// The shape of the name only; the saved file's name follows the back end's rules.
export function previewFileName(template, extension) {
    let name = String(template ?? '');
    for (const [token, value] of FILE_NAME_PREVIEW_VALUES) {
        name = name.split(token).join(value);
    }
    return name.replace(/[<>:"/\\|?*]/g, '_') + extension;
}

export function fileNameTemplateField(caption, text, extension, onChange) {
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

export function shownTemplate(list, selectedId) {
    return list.find((entry) => entry.id === selectedId) || list[0] || null;
}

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

// ==== update notices ==========================================================================

const UPDATE_CHECK_FAILED_TEXT = '更新を確認できませんでした。';
const UPDATE_VERSION_UNREADABLE_TEXT = '配信されているバージョンを読み取れませんでした。';

// One store for the life of the page; replaced, never changed in place.
let updateStore = Object.freeze({phase: {kind: 'idle'}, outcome: null, source: 'startup', autoChecked: false});
// The corner notice follows every change of the store, whichever surface started it.
let toastRedraw = null;
// An apply asked for while another is under way must not start a second download.
let applyInFlight = false;

export function currentUpdateStore() {
    return updateStore;
}

function setUpdateStore(changes, redraw) {
    updateStore = Object.freeze({...updateStore, ...changes});
    if (redraw) {
        redraw();
    }
    if (toastRedraw && toastRedraw !== redraw) {
        toastRedraw();
    }
}

export function updateErrorText(error) {
    let text;
    if (error instanceof Error) {
        text = error.message;
    } else if (error === undefined || error === null) {
        text = '';
    } else {
        text = String(error);
    }
    text = text.replace(/\s+/g, ' ').trim();
    const characters = Array.from(text);
    return characters.length > 200 ? `${characters.slice(0, 200).join('')}…` : text;
}

export function parseVersion(value) {
    if (typeof value !== 'string') {
        return null;
    }
    let text = value.trim();
    if (text.startsWith('v') || text.startsWith('V')) {
        text = text.slice(1);
    }
    const cut = text.search(/[-+]/);
    if (cut >= 0) {
        text = text.slice(0, cut);
    }
    if (text === '') {
        return null;
    }
    const parts = text.split('.');
    if (parts.length > 4 || !parts.every((part) => /^[0-9]+$/.test(part))) {
        return null;
    }
    return parts.map((part) => Number(part));
}

// Negative, zero or positive; null when either side is no version.
export function compareVersions(a, b) {
    if (!a || !b) {
        return null;
    }
    for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
        const difference = (a[i] ?? 0) - (b[i] ?? 0);
        if (difference !== 0) {
            return difference < 0 ? -1 : 1;
        }
    }
    return 0;
}

export function updateOutcomeOf(answer) {
    if (answer === undefined || answer === null) {
        return {kind: 'unknown', message: UPDATE_CHECK_FAILED_TEXT};
    }
    const currentVersion = typeof answer.current_version === 'string' ? answer.current_version : '';
    if (answer.available !== true) {
        return {kind: 'latest', currentVersion};
    }
    const version = typeof answer.version === 'string' ? answer.version.trim() : '';
    const offered = parseVersion(version);
    if (!offered) {
        return {kind: 'unknown', message: UPDATE_VERSION_UNREADABLE_TEXT};
    }
    const order = compareVersions(offered, parseVersion(currentVersion));
    if (order !== null && order <= 0) {
        return {kind: 'latest', currentVersion};
    }
    return {
        kind: 'available',
        version,
        currentVersion,
        notes: typeof answer.notes === 'string' ? answer.notes : null,
    };
}

export function startupUpdateCheck(redraw) {
    if (updateStore.autoChecked) {
        return Promise.resolve();
    }
    return runUpdateCheck('startup', redraw);
}

export async function runUpdateCheck(source, redraw) {
    setUpdateStore({
        phase: {kind: 'checking'},
        source,
        autoChecked: updateStore.autoChecked || source === 'startup',
    }, redraw);
    let outcome;
    try {
        outcome = updateOutcomeOf(await invokeCommand('check_for_update'));
    } catch (error) {
        const text = updateErrorText(error);
        outcome = {
            kind: 'unknown',
            message: text === '' ? UPDATE_CHECK_FAILED_TEXT : `更新を確認できませんでした（${text}）。`,
        };
    }
    setUpdateStore({phase: {kind: 'result'}, outcome}, redraw);
}

export function dismissUpdateNotice(redraw) {
    setUpdateStore({phase: {kind: 'dismissed'}}, redraw);
}

export async function startUpdateApply(redraw) {
    if (applyInFlight) {
        return;
    }
    applyInFlight = true;
    let unlisten = null;
    try {
        if (updateStore.phase.kind !== 'confirming') {
            let running = false;
            try {
                const state = await invokeCommand('get_dashboard_state');
                running = Boolean(state && state.is_running === true);
            } catch (_) {
                running = false;
            }
            if (running) {
                setUpdateStore({phase: {kind: 'confirming'}}, redraw);
                return;
            }
        }
        setUpdateStore({phase: {kind: 'applying', downloaded: 0, total: null}}, redraw);
        unlisten = await listenEvent('update-download-progress', (event) => {
            const payload = (event && event.payload) || {};
            if (updateStore.phase.kind !== 'applying') {
                return;
            }
            setUpdateStore({phase: {kind: 'applying', downloaded: payload.downloaded, total: payload.total ?? null}},
                           redraw);
        });
        await invokeCommand('apply_update');
    } catch (error) {
        setUpdateStore({phase: {kind: 'failed', message: updateErrorText(error)}}, redraw);
    } finally {
        if (typeof unlisten === 'function') {
            try {
                await unlisten();
            } catch (_) {
                // The page-side listener is gone either way.
            }
        }
        applyInFlight = false;
    }
}

export function formatSize(value) {
    const bytes = Number.isFinite(value) && value > 0 ? value : 0;
    if (bytes < 1024) {
        return `${Math.round(bytes)} B`;
    }
    if (bytes < 1024 * 1024) {
        return `${Math.round(bytes / 1024)} KB`;
    }
    return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function downloadProgressView(downloaded, total) {
    const got = Number.isFinite(downloaded) && downloaded > 0 ? downloaded : 0;
    if (Number.isFinite(total) && total > 0) {
        const ratio = Math.min(1, Math.max(0, got / total));
        return {ratio, label: `${formatSize(got)} / ${formatSize(total)}（${Math.round(ratio * 100)}%）`};
    }
    return {ratio: null, label: `${formatSize(got)} を取得しました`};
}

const HIDDEN_TOAST = Object.freeze({
    visible: false,
    title: '',
    body: '',
    showPrimary: false,
    primaryLabel: '',
    showLater: false,
    laterLabel: '',
    progress: null,
    busy: false,
});

export function updateToastView(store) {
    const phase = store.phase;
    const shown = (fields) => ({...HIDDEN_TOAST, visible: true, ...fields});
    if (phase.kind === 'applying') {
        return shown({
            title: '更新をダウンロードしています',
            body: '完了すると自動で再起動します。',
            progress: downloadProgressView(phase.downloaded, phase.total),
            busy: true,
        });
    }
    if (phase.kind === 'confirming') {
        return shown({
            title: '実行中の処理があります',
            body: '更新すると、いまの処理を中断してアプリを再起動します。',
            showPrimary: true,
            primaryLabel: 'それでも更新する',
            showLater: true,
            laterLabel: '後で',
        });
    }
    if (phase.kind === 'failed') {
        return shown({
            title: '更新できませんでした',
            body: phase.message,
            showPrimary: true,
            primaryLabel: 'もう一度試す',
            showLater: true,
            laterLabel: '閉じる',
        });
    }
    if (phase.kind === 'result' && store.source === 'startup' && store.outcome && store.outcome.kind === 'available') {
        return shown({
            title: '新しいバージョンがあります',
            body: `${store.outcome.currentVersion} → ${store.outcome.version}`,
            showPrimary: true,
            primaryLabel: '更新する',
            showLater: true,
            laterLabel: '後で',
        });
    }
    return {...HIDDEN_TOAST};
}

export function updateStatusView(store) {
    const phase = store.phase;
    const view = {
        statusText: '',
        tone: 'info',
        checkDisabled: false,
        checking: false,
        showApply: false,
        applyLabel: '更新する',
        progress: null,
        notes: null,
    };
    if (phase.kind === 'checking') {
        return {...view, statusText: '更新を確認しています…', checkDisabled: true, checking: true};
    }
    if (phase.kind === 'applying') {
        return {
            ...view,
            statusText: '更新をダウンロードしています。完了すると自動で再起動します。',
            checkDisabled: true,
            progress: downloadProgressView(phase.downloaded, phase.total),
        };
    }
    if (phase.kind === 'confirming') {
        return {
            ...view,
            statusText: '実行中の処理があります。更新すると中断して再起動します。',
            showApply: true,
            applyLabel: 'それでも更新する',
        };
    }
    if (phase.kind === 'failed') {
        return {...view, statusText: phase.message, tone: 'error', showApply: true, applyLabel: 'もう一度試す'};
    }
    const outcome = store.outcome;
    if (phase.kind === 'idle' || !outcome) {
        return {...view, statusText: '更新の確認はまだ行っていません。'};
    }
    if (outcome.kind === 'available') {
        return {
            ...view,
            statusText: `新しいバージョン ${outcome.version} があります（お使いのバージョン: ${outcome.currentVersion}）。`,
            showApply: true,
            notes: outcome.notes ?? null,
        };
    }
    if (outcome.kind === 'latest') {
        return {...view, statusText: '最新です。', tone: 'ok'};
    }
    return {...view, statusText: outcome.message, tone: 'error'};
}

function progressBlock(progress) {
    const fill = el('div', {class: 'update-progress__fill'});
    if (progress.ratio !== null) {
        fill.style.width = `${Math.round(progress.ratio * 100)}%`;
    }
    return el('div', {
        class: progress.ratio === null ? 'update-progress update-progress--indeterminate' : 'update-progress',
    }, [
        el('div', {class: 'update-progress__bar'}, [fill]),
        el('p', {class: 'update-progress__label', text: progress.label}),
    ]);
}

export function actionButton({label, primary, quiet, busy, busyLabel, disabled, icon, onClick}) {
    const className = primary ? 'primary' : quiet ? 'button--quiet' : undefined;
    const node = el('button', {
        class: className,
        type: 'button',
        disabled: Boolean(busy) || Boolean(disabled),
        on: onClick ? {click: onClick} : undefined,
    });
    if (busy === undefined) {
        node.append(el('span', {text: label}));
        return icon ? prependIcon(node, icon) : node;
    }
    node.classList.add('btn-swap');
    const face = el('span', {class: 'btn-swap__face'}, [el('span', {text: busy ? busyLabel ?? label : label})]);
    if (busy) {
        prependIcon(face, 'spinner');
    } else if (icon) {
        prependIcon(face, icon);
    }
    node.dataset.ghost = busy ? label : busyLabel ?? label;
    if (!(busy && !icon)) {
        node.classList.add('btn-swap--icon');
    }
    node.append(face);
    return node;
}

export function updateSection(store, onCheck, onApply) {
    const view = updateStatusView(store);
    return el('section', {class: 'about-section'}, [
        el('h2', {text: 'アップデート'}),
        el('p', {class: `update-status update-status--${view.tone}`, text: view.statusText}),
        view.notes ? el('p', {class: 'hint', text: view.notes}) : null,
        view.progress ? progressBlock(view.progress) : null,
        el('div', {class: 'row'}, [
            actionButton({
                label: '今すぐ更新を確認',
                quiet: view.showApply,
                busy: view.checking,
                busyLabel: '確認しています…',
                disabled: view.checkDisabled,
                icon: 'refresh',
                onClick: onCheck,
            }),
            view.showApply ? actionButton({label: view.applyLabel, primary: true, onClick: onApply}) : null,
        ]),
    ]);
}

export function mountUpdateToast(root) {
    const host = el('div', {class: 'update-toast-host'});
    const redraw = () => {
        const view = updateToastView(updateStore);
        host.hidden = !view.visible;
        host.replaceChildren();
        if (!view.visible) {
            return;
        }
        const toast = el('div', {class: 'update-toast', attrs: {role: 'status'}}, [
            el('p', {class: 'update-toast__title', text: view.title}),
            el('p', {class: 'update-toast__body', text: view.body}),
            view.progress ? progressBlock(view.progress) : null,
        ]);
        if (view.showLater || view.showPrimary) {
            toast.append(el('div', {class: 'update-toast__actions'}, [
                view.showLater ? button(view.laterLabel, {
                    className: 'button--quiet',
                    disabled: view.busy,
                    onClick: () => dismissUpdateNotice(redraw),
                }) : null,
                view.showPrimary ? button(view.primaryLabel, {
                    className: 'primary',
                    disabled: view.busy,
                    onClick: () => startUpdateApply(redraw),
                }) : null,
            ]));
        }
        host.append(toast);
    };
    root.append(host);
    toastRedraw = redraw;
    redraw();
    startupUpdateCheck(redraw);
    return () => {
        host.remove();
        if (toastRedraw === redraw) {
            toastRedraw = null;
        }
    };
}

// ==== dashboard ===============================================================================

const POLL_MS = 3000;
const ELAPSED_TICK_MS = 1000;
const LOGIN_POLL_MS = 2000;
const LOGIN_POLL_LIMIT = 150;
const LOGIN_CLOSE_DELAY_MS = 5000;
// The history tab's rows; get_dashboard_state answers as many (kDashboardNoteLimit).
const HISTORY_ROWS = 20;

const DASHBOARD_TABS = Object.freeze([
    Object.freeze({id: 'run', label: '実行'}),
    Object.freeze({id: 'history', label: '処理結果'}),
    Object.freeze({id: 'schedule', label: '定期実行'}),
]);

const TAB_INDICATOR_SUFFIX = Object.freeze({
    none: '',
    running: '（実行中）',
    failed: '（失敗）',
    attention: '（未実行あり）',
});

const RUN_STEPS = Object.freeze([
    Object.freeze({key: 'hinotes', label: 'HiNotes要約', stages: ['hinotes-wait', 'hinotes']}),
    Object.freeze({key: 'export', label: 'エクスポート', stages: ['export']}),
    Object.freeze({key: 'resummarize', label: '再要約', stages: ['resummarize']}),
]);

export const NOTE_STATE_LABELS = Object.freeze({
    detected: '検出済み',
    hinotes_generating: 'HiNotes要約生成中',
    hinotes_generated: 'HiNotes要約生成済み',
    export_pending: 'エクスポート待ち',
    exported: 'エクスポート済み',
    resummarizing: '再要約中',
    completed: '完了',
    retry_pending: '再試行待ち',
    stopped: '停止（再試行上限）',
});

export const NOTE_STATE_BADGES = Object.freeze({
    detected: 'muted',
    hinotes_generating: 'muted',
    hinotes_generated: 'muted',
    export_pending: 'muted',
    exported: 'muted',
    resummarizing: 'muted',
    completed: 'ok',
    retry_pending: 'warn',
    stopped: 'warn',
});

export const ERROR_CATEGORY_LABELS = Object.freeze({
    login_lost: 'ログイン切れ',
    ui_mismatch: '画面変更',
    timeout: 'タイムアウト',
    api_error: 'APIエラー',
    other: 'エラー',
});

const SCHEDULE_RESULT_LABELS = Object.freeze({completed: '完了', failed: '失敗'});
const SCHEDULE_NOT_REGISTERED_TEXT =
    '定期実行のタイマーが登録されていないため、自動では実行されません。設定の「定期実行」タブで保存し直してください。';

// Kept for the life of the page and shared by every dashboard mounted after another.
const dashboardMemory = {
    tab: 'run',
    light: null,
    hinotes: null,
    login: 'unknown',
    observedOnce: false,
    manualOverride: false,
};

export function runPhaseView(phase, outcome) {
    switch (phase) {
    case 'starting':
        return {badgeLabel: '起動中…', badgeKind: 'accent', runIcon: 'spinner', runLabel: '起動中…',
                runDisabled: true, stopDisabled: true, controlsDisabled: true, active: true};
    case 'running':
        return {badgeLabel: '実行中', badgeKind: 'accent', runIcon: 'spinner', runLabel: '実行中…',
                runDisabled: true, stopDisabled: false, controlsDisabled: true, active: true};
    case 'stopping':
        return {badgeLabel: '停止しています', badgeKind: 'warn', runIcon: 'spinner', runLabel: '実行中…',
                runDisabled: true, stopDisabled: true, controlsDisabled: true, active: true};
    case 'done':
        return {
            badgeLabel: outcome === 'completed' ? '完了' : outcome === 'stopped' ? '中断しました' : '失敗',
            badgeKind: outcome === 'completed' ? 'ok' : 'warn',
            runIcon: 'play', runLabel: '実行', runDisabled: false, stopDisabled: true,
            controlsDisabled: false, active: false,
        };
    default:
        return {badgeLabel: '待機中', badgeKind: 'muted', runIcon: 'play', runLabel: '実行',
                runDisabled: false, stopDisabled: true, controlsDisabled: false, active: false};
    }
}

export function formatElapsed(ms) {
    const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const rest = s % 60;
    const two = (n) => String(n).padStart(2, '0');
    if (h > 0) {
        return `${h}時間${two(m)}分${two(rest)}秒`;
    }
    if (m > 0) {
        return `${m}分${two(rest)}秒`;
    }
    return `${rest}秒`;
}

export function runSummaryText(outcome, processed, failed, elapsedMs, error) {
    const headline = outcome === 'completed' ? '実行が完了しました'
        : outcome === 'stopped' ? '停止指示により中断しました' : '実行に失敗しました';
    const counts = `${processed}件処理／失敗${failed}件／所要 ${formatElapsed(elapsedMs)}`;
    return `${headline}（${counts}）${error ? ` ${error}` : ''}`;
}

// Distinct notes over the runs' answers; a note listed by both runs counts once.
export function countRunOutcomes(answers) {
    const processed = new Set();
    const failed = new Set();
    for (const answer of answers) {
        for (const entry of (answer && Array.isArray(answer.processed)) ? answer.processed : []) {
            processed.add(entry.note_id);
            if (entry.outcome === 'failed') {
                failed.add(entry.note_id);
            }
        }
    }
    return {processed: processed.size, failed: failed.size};
}

// A run that came to its end may still be no success: cut short (its reason and the notes left
// over), or every note it worked on failed (the first failure's text).
export function runVerdict(answers) {
    for (const answer of answers) {
        if (answer && typeof answer.aborted_reason === 'string' && answer.aborted_reason !== '') {
            const left = Number.isInteger(answer.unprocessed_notes)
                ? `（未処理のノート ${answer.unprocessed_notes}件）` : '';
            return {failed: true, error: `${answer.aborted_reason}${left}`};
        }
    }
    const counts = countRunOutcomes(answers);
    if (counts.processed === 0 || counts.failed < counts.processed) {
        return {failed: false, error: null};
    }
    for (const answer of answers) {
        const failure = ((answer && Array.isArray(answer.processed)) ? answer.processed : [])
            .find((entry) => entry.outcome === 'failed');
        if (failure) {
            return {failed: true, error: failure.detail ?? null};
        }
    }
    return {failed: true, error: null};
}

export function progressView({running, stage, processed, hinotesTotal, resummaryTotal, waitUntilMs = null,
                              nowMs = Date.now()}) {
    const index = running ? RUN_STEPS.findIndex((step) => step.stages.includes(stage)) : -1;
    const steps = RUN_STEPS.map((step, i) => ({
        key: step.key,
        label: step.label,
        status: index < 0 ? 'pending' : i < index ? 'done' : i === index ? 'active' : 'pending',
    }));
    const known = (n) => n !== null && n !== undefined;
    let total = null;
    if (index >= 0) {
        total = RUN_STEPS[index].key === 'resummarize' ? resummaryTotal : hinotesTotal;
    }
    total = known(total) ? total : null;
    const done = known(processed) ? processed : null;
    const waiting = running && stage === 'hinotes-wait';
    const degraded = running && (waiting || done === null || total === null || done > total);
    const determinate = !degraded && done !== null && total !== null && total > 0;
    let countText;
    if (!running) {
        countText = '実行するとここに進捗を表示します';
    } else if (waiting) {
        countText = known(waitUntilMs)
            ? `待機中 — ${formatWaitEnd(waitUntilMs, nowMs)} に HiNotes の処理を始めます`
            : '待機中 — 待機時間が過ぎると HiNotes の処理を始めます';
    } else if (determinate) {
        countText = `処理済み: ${done} / ${total} 件`;
    } else if (done === null) {
        countText = total !== null ? `対象 ${total} 件` : '処理中';
    } else {
        countText = total !== null ? `対象 ${total} 件（処理済み: ${done} 件）` : `処理済み: ${done} 件`;
    }
    return {
        steps,
        determinate,
        percent: determinate ? Math.floor(Math.min(1, done / total) * 100) : 0,
        indeterminate: running && !determinate,
        countText,
    };
}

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

export function checkTemplateLabel(configured, labels) {
    const n = normalizeTemplateLabel(configured ?? '');
    const list = Array.isArray(labels) ? labels : [];
    if (n === '' || list.length === 0 || list.some((label) => normalizeTemplateLabel(label) === n)) {
        return {found: true};
    }
    return {found: false, configured, suggestions: templateSuggestions(configured, list)};
}

function twoDigits(n) {
    return String(n).padStart(2, '0');
}

// Local date and time in Japanese form ("2026/12/16 09:00"), whatever the engine's language.
export function formatDateTime(ms) {
    const d = new Date(ms);
    return `${d.getFullYear()}/${twoDigits(d.getMonth() + 1)}/${twoDigits(d.getDate())} ` +
        `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}`;
}

// The end of the wait before the HiNotes work: the time of day, with the date when it is not today.
export function formatWaitEnd(ms, nowMs) {
    const end = new Date(ms);
    const now = new Date(nowMs);
    const sameDay = end.getFullYear() === now.getFullYear() && end.getMonth() === now.getMonth() &&
        end.getDate() === now.getDate();
    return sameDay ? `${twoDigits(end.getHours())}:${twoDigits(end.getMinutes())}` : formatDateTime(ms);
}

function skeletonLine(size) {
    return el('div', {class: `skeleton skeleton-line skeleton-line--${size}`});
}

export function DashboardScreen(container) {
    const memory = dashboardMemory;
    const s = {
        state: null,
        stateError: null,
        schedule: null,
        scheduleError: null,
        lightError: null,
        hinotesError: null,
        hinotesBusy: false,
        phase: 'idle',
        outcome: null,
        partialFailures: 0,
        inFlight: false,
        startedAt: null,
        elapsedMs: 0,
        stage: null,
        message: null,
        // The failure of the last "出力フォルダを開く": {noteId, text}.
        folderError: null,
        disposed: false,
    };
    const timers = {poll: null, tick: null, loginPoll: null, closeDelay: null};
    let elapsedNode = null;
    const indicatorsDrawn = {};
    // Each series of sign-in polls; a newer one makes the answers of older ones plain observations.
    let loginSeries = 0;
    let lightCalls = 0;

    const screen = el('div', {class: 'dashboard'});
    const tabButtons = {};
    const tablist = el('div', {
        class: 'settings-tablist dashboard-tablist',
        attrs: {role: 'tablist', 'aria-label': 'ダッシュボードの表示'},
    });
    for (const tab of DASHBOARD_TABS) {
        const tabButton = el('button', {
            type: 'button',
            class: 'settings-tab dashboard-tab',
            id: `dashboard-tab-${tab.id}`,
            attrs: {role: 'tab'},
            on: {
                click: () => selectTab(tab.id),
                keydown: (event) => onTabKey(event),
            },
        }, [el('span', {class: 'dashboard-tab__label', text: tab.label})]);
        tabButtons[tab.id] = tabButton;
        tablist.append(tabButton);
    }
    const panel = el('div', {attrs: {role: 'tabpanel'}});
    screen.append(el('header', {class: 'app-header'}, [el('h1', {text: 'ダッシュボード'})]), tablist, panel);
    container.append(screen);

    function selectedTab() {
        return DASHBOARD_TABS.some((tab) => tab.id === memory.tab) ? memory.tab : DASHBOARD_TABS[0].id;
    }

    function selectTab(id) {
        if (id !== selectedTab()) {
            memory.tab = id;
            draw();
        }
        tabButtons[id].focus();
    }

    function onTabKey(event) {
        const ids = DASHBOARD_TABS.map((tab) => tab.id);
        const index = ids.indexOf(selectedTab());
        let next = null;
        if (event.key === 'ArrowRight') {
            next = ids[(index + 1) % ids.length];
        } else if (event.key === 'ArrowLeft') {
            next = ids[(index - 1 + ids.length) % ids.length];
        } else if (event.key === 'Home') {
            next = ids[0];
        } else if (event.key === 'End') {
            next = ids[ids.length - 1];
        }
        if (next !== null) {
            event.preventDefault();
            selectTab(next);
        }
    }

    function view() {
        return runPhaseView(s.phase, s.outcome);
    }

    function setMessage(text, kind) {
        s.message = {text, kind};
    }

    function loginStatus() {
        if (!memory.observedOnce && !memory.manualOverride) {
            return 'pending';
        }
        if (memory.login === 'logged-in') {
            return 'auto';
        }
        return memory.manualOverride ? 'manual' : 'unconfirmed';
    }

    function tabIndicator(id) {
        if (id === 'run') {
            if (view().active) {
                return 'running';
            }
            return s.outcome === 'failed' && selectedTab() !== 'run' ? 'failed' : 'none';
        }
        if (id === 'schedule') {
            return s.schedule && s.schedule.missed_today === true ? 'attention' : 'none';
        }
        return 'none';
    }

    function drawTabs() {
        const selected = selectedTab();
        for (const tab of DASHBOARD_TABS) {
            const node = tabButtons[tab.id];
            const isSelected = tab.id === selected;
            node.setAttribute('aria-selected', isSelected ? 'true' : 'false');
            node.tabIndex = isSelected ? 0 : -1;
            if (isSelected) {
                node.setAttribute('aria-controls', `dashboard-panel-${tab.id}`);
            } else {
                node.removeAttribute('aria-controls');
            }
            const indicator = tabIndicator(tab.id);
            if (indicatorsDrawn[tab.id] === indicator) {
                continue;
            }
            indicatorsDrawn[tab.id] = indicator;
            node.classList.remove('settings-tab--error');
            for (const mark of node.querySelectorAll('.dashboard-tab__spinner, .settings-tab__dot')) {
                mark.remove();
            }
            if (indicator === 'none') {
                node.removeAttribute('aria-label');
                continue;
            }
            node.setAttribute('aria-label', tab.label + TAB_INDICATOR_SUFFIX[indicator]);
            if (indicator === 'running') {
                const spinner = createIcon('spinner');
                spinner.classList.add('dashboard-tab__spinner');
                node.append(spinner);
            } else {
                node.classList.add('settings-tab--error');
                node.append(el('span', {
                    class: 'settings-tab__dot settings-tab__dot--error',
                    attrs: {'aria-hidden': 'true'},
                }));
            }
        }
    }

    function draw() {
        if (s.disposed) {
            return;
        }
        drawTabs();
        const selected = selectedTab();
        // The panel is rebuilt on every poll; keep the keyboard focus on the same control.
        const focusKey = panel.contains(document.activeElement) ? document.activeElement.dataset.focusKey : null;
        panel.id = `dashboard-panel-${selected}`;
        panel.setAttribute('aria-labelledby', `dashboard-tab-${selected}`);
        panel.className = selected === DASHBOARD_TABS[0].id ? 'dashboard-panel dashboard-panel--first-tab'
                                                           : 'dashboard-panel';
        elapsedNode = null;
        if (selected === 'run') {
            panel.replaceChildren(...runTab());
        } else if (selected === 'history') {
            panel.replaceChildren(historyTab());
        } else {
            panel.replaceChildren(...scheduleTab());
        }
        if (focusKey) {
            const again = panel.querySelector(`[data-focus-key="${CSS.escape(focusKey)}"]`);
            if (again && !again.disabled) {
                again.focus();
            }
        }
    }

    function keyed(node, key) {
        node.dataset.focusKey = key;
        return node;
    }

    function elapsedText() {
        if (s.phase === 'idle') {
            return '';
        }
        if (s.phase === 'done') {
            return s.elapsedMs > 0 ? `経過 ${formatElapsed(s.elapsedMs)}` : '';
        }
        return s.startedAt !== null ? `経過 ${formatElapsed(Date.now() - s.startedAt)}` : '';
    }

    function messageLine() {
        if (s.message) {
            return s.message;
        }
        if (s.lightError) {
            return {text: s.lightError, kind: 'warn'};
        }
        if (s.stateError) {
            return {text: s.stateError, kind: 'warn'};
        }
        return null;
    }

    function runTab() {
        const v = view();
        const runButton = keyed(button(v.runLabel, {
            icon: v.runIcon,
            className: 'primary run-btn',
            disabled: v.runDisabled,
            onClick: () => startManualRun(),
        }), 'run');
        const stopButton = keyed(button('停止', {
            icon: 'stop',
            className: 'run-btn',
            disabled: v.stopDisabled,
            onClick: () => stopRun(),
        }), 'stop');
        elapsedNode = el('span', {class: 'run-elapsed', text: elapsedText()});
        const progress = progressView({
            running: v.active,
            stage: v.active ? s.stage : null,
            processed: s.state ? s.state.processed_in_run ?? null : null,
            hinotesTotal: memory.hinotes ? memory.hinotes.hinotes_eligible_count ?? null : null,
            resummaryTotal: memory.light ? memory.light.resummarize_eligible_count ?? null : null,
            waitUntilMs: s.state ? s.state.wait_until_ms ?? null : null,
        });
        const fill = el('div', {class: 'run-bar__fill'});
        fill.style.width = `${progress.percent}%`;
        const currentNote = v.active && s.state && s.state.current_note ? s.state.current_note : null;
        const message = messageLine();
        const messageNode = el('p', {
            class: message && message.kind ? `run-message run-message--${message.kind}` : 'run-message',
            text: message ? message.text : '',
            title: message ? message.text : '',
        });
        return [
            el('div', {class: 'row'}, [runButton, stopButton]),
            el('div', {class: 'run-panel'}, [
                el('div', {class: 'run-panel__head'}, [
                    el('span', {class: `status-badge status-badge--${v.badgeKind}`, text: v.badgeLabel}),
                    ...(s.phase === 'done' && s.outcome === 'completed' && s.partialFailures > 0
                        ? [el('span', {
                            class: 'status-badge status-badge--warn run-partial',
                            text: `一部失敗 ${s.partialFailures}件`,
                        })]
                        : []),
                    elapsedNode,
                ]),
                el('div', {class: 'run-progress'}, [
                    el('ol', {class: 'run-steps'}, progress.steps.map((step) => el('li', {
                        class: `run-step run-step--${step.status}`,
                        text: step.label,
                    }))),
                    el('div', {class: progress.indeterminate ? 'run-bar run-bar--indeterminate' : 'run-bar'}, [fill]),
                    el('p', {class: 'run-count hint', text: progress.countText}),
                ]),
                el('p', {
                    class: 'run-note',
                    text: currentNote ? `処理中: ${currentNote}` : '',
                    title: currentNote ?? '',
                }),
                messageNode,
            ]),
            el('div', {class: 'run-body'}, [checklist(v.controlsDisabled)]),
            hideWindowSwitch(v.controlsDisabled),
        ];
    }

    function checkRow(key, status, title, detail, actions) {
        const mark = status === 'ok' ? '✓' : status === 'warn' ? '!' : '・';
        return el('div', {class: 'check'}, [
            el('span', {class: `check__ic check__ic--${status}`, text: mark, attrs: {'aria-hidden': 'true'}}),
            el('div', {class: 'check__main'}, [
                el('p', {class: 'check__title', text: title}),
                el('p', {class: 'check__detail', text: detail}),
            ]),
            el('div', {class: 'check__actions'}, actions.map((action) => keyed(action, `${key}:${action.textContent}`))),
        ]);
    }

    function openHinotesButton(disabled) {
        return button('HiNotesを開く', {icon: 'open', disabled, onClick: () => openHinotes()});
    }

    function checklist(disabled) {
        const rows = [];
        const login = loginStatus();
        if (login === 'pending') {
            rows.push(checkRow('login', 'idle', 'HiNotes ログイン', '判定中…', []));
        } else if (login === 'auto') {
            rows.push(checkRow('login', 'ok', 'HiNotes ログイン', '確認済み（自動判定）', [openHinotesButton(disabled)]));
        } else if (login === 'manual') {
            rows.push(checkRow('login', 'ok', 'HiNotes ログイン', '確認済み（手動で宣言）— 自動判定では確認できていません。', [
                button('自動判定に戻す', {
                    icon: 'refresh',
                    disabled,
                    onClick: () => {
                        memory.manualOverride = false;
                        draw();
                    },
                }),
            ]));
        } else {
            rows.push(checkRow('login', 'warn', 'HiNotes ログイン',
                               '未確認 — 未ログインのまま実行すると途中で失敗することがあります。「HiNotesを開く」でウィンドウを表示し、ログインしてください。確認できると数秒後に自動で閉じます。すでにログイン済みなら「ログイン済みにする」で先へ進めます。',
                               [
                                   openHinotesButton(disabled),
                                   button('ログイン済みにする', {
                                       icon: 'check',
                                       disabled,
                                       onClick: () => {
                                           memory.manualOverride = true;
                                           draw();
                                       },
                                   }),
                               ]));
        }

        const light = memory.light;
        const resummaryCount = light && light.resummarize_eligible_count !== null &&
                light.resummarize_eligible_count !== undefined
            ? `${light.resummarize_eligible_count}件`
            : '取得中';
        if (s.hinotesBusy) {
            rows.push(checkRow('targets', 'idle', '処理対象',
                               'HiNotesを確認しています…（ノート数によっては時間がかかります）', []));
        } else if (s.hinotesError !== null) {
            rows.push(checkRow('targets', 'warn', '処理対象', s.hinotesError, [
                openHinotesButton(disabled),
                button('再試行', {icon: 'refresh', disabled, onClick: () => fetchHinotesCount()}),
            ]));
        } else if (memory.hinotes) {
            rows.push(checkRow('targets', 'ok', '処理対象',
                               `HiNotes ${memory.hinotes.hinotes_eligible_count}件 ・ 再要約 ${resummaryCount}`, [
                                   button('再取得', {icon: 'refresh', disabled, onClick: () => fetchHinotesCount()}),
                               ]));
        } else {
            rows.push(checkRow('targets', 'idle', '処理対象', `HiNotes 未取得 ・ 再要約 ${resummaryCount}`, [
                button('件数を取得', {icon: 'refresh', disabled, onClick: () => fetchHinotesCount()}),
            ]));
        }

        if (light) {
            const engine = RESUMMARY_ENGINE_OPTIONS.find((option) => option.value === light.resummary_engine) ||
                RESUMMARY_ENGINE_OPTIONS[0];
            rows.push(checkRow('engine', 'ok', '再要約エンジン', `${engine.label} — ${engine.sub}`, []));
        } else {
            rows.push(checkRow('engine', 'idle', '再要約エンジン', '取得中', []));
        }

        if (!light) {
            rows.push(checkRow('template', 'idle', 'テンプレート整合', '件数取得時に照合します。', []));
        } else {
            const template = (light.hinotes_summary && light.hinotes_summary.template) ?? '';
            const labels = memory.hinotes && Array.isArray(memory.hinotes.current_template_labels)
                ? memory.hinotes.current_template_labels
                : [];
            if (labels.length === 0) {
                rows.push(checkRow('template', 'idle', 'テンプレート整合',
                                   `設定テンプレート「${template}」— 件数取得時に現行UIと照合します。`, []));
            } else {
                const check = checkTemplateLabel(template, labels);
                if (check.found) {
                    rows.push(checkRow('template', 'ok', 'テンプレート整合',
                                       `設定テンプレート「${template}」は現行UIに存在します。`, []));
                } else if (check.suggestions.length > 0) {
                    rows.push(checkRow('template', 'warn', 'テンプレート整合',
                                       `テンプレート「${template}」が現行UIに見つかりません。近い候補: ${
                                           check.suggestions.join(' / ')}`, []));
                } else {
                    rows.push(checkRow('template', 'warn', 'テンプレート整合',
                                       `テンプレート「${template}」が現行UIに見つかりません。このまま実行すると要約条件の設定に失敗する可能性があります。`,
                                       []));
                }
            }
        }
        return el('div', {class: 'checklist'}, rows);
    }

    function hideWindowSwitch(controlsDisabled) {
        const login = loginStatus();
        const confirmed = login === 'auto' || login === 'manual';
        const light = memory.light;
        const toggle = toggleField('処理中は HiNotes ウィンドウを非表示にする',
                                   Boolean(light && light.hide_hinotes_window === true), (value) => setHideWindow(value), {
                                       disabled: controlsDisabled || !light || !confirmed,
                                       sub: confirmed ? '処理中は HiNotes ウィンドウを非表示にし、作業の邪魔になりません。'
                                                      : 'ログイン確認後に有効化できます。未ログインのまま隠すと、処理中に必要なログイン操作ができず失敗するためです。上のログイン行で確認してください。',
                                   });
        keyed(toggle.querySelector('input'), 'hide-window');
        return toggle;
    }

    function historyTab() {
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
            const item = el('div', {class: 'history-item'}, [
                el('div', {class: 'history-item__row'}, [
                    el('div', {class: 'history-item__main'}, [
                        el('p', {
                            class: 'history-item__title',
                            text: note.generated_title !== null && note.generated_title !== undefined
                                ? note.generated_title
                                : note.original_file_name,
                        }),
                        el('p', {class: 'history-item__meta', text: formatDateTime(note.updated_at_ms)}),
                    ]),
                    el('div', {class: 'history-item__side'}, [
                        el('span', {
                            class: `status-badge status-badge--${NOTE_STATE_BADGES[note.state] || 'muted'}`,
                            text: NOTE_STATE_LABELS[note.state] ?? note.state,
                        }),
                        note.output_dir ? keyed(button('出力フォルダを開く', {
                            icon: 'folder',
                            onClick: () => openOutputFolder(note.note_id),
                        }), `folder:${note.note_id}`) : null,
                    ]),
                ]),
                s.folderError && s.folderError.noteId === note.note_id
                    ? el('p', {class: 'history-item__folder-error result warn', attrs: {role: 'status'}, text: s.folderError.text})
                    : null,
            ]);
            if (note.last_error_category) {
                const category = ERROR_CATEGORY_LABELS[note.last_error_category] ?? note.last_error_category;
                item.append(el('div', {class: 'history-item__error'}, [
                    el('p', {
                        class: 'history-item__cause',
                        text: `原因: ${category}${note.last_error ? ` — ${note.last_error}` : ''}`,
                    }),
                    el('div', {class: 'row'}, [
                        keyed(openHinotesButton(false), `open:${note.note_id}`),
                        note.retryable === true ? keyed(button('再試行', {
                            icon: 'refresh',
                            disabled: view().runDisabled,
                            onClick: () => startManualRun(),
                        }), `retry:${note.note_id}`) : null,
                    ]),
                ]));
            }
            list.append(item);
        }
        return list;
    }

    function scheduleTab() {
        const parts = [];
        if (s.scheduleError !== null) {
            parts.push(el('p', {class: 'result warn', text: s.scheduleError}));
        }
        const status = s.schedule;
        if (!status) {
            parts.push(skeletonLine('md'), skeletonLine('lg'), skeletonLine('lg'));
            return parts;
        }
        if (status.enabled !== true) {
            parts.push(el('p', {class: 'hint', text: '定期実行は無効です。'}));
            return parts;
        }
        if (status.missed_today === true) {
            parts.push(el('p', {class: 'result warn', text: '本日の定期実行が実行されませんでした。'}));
        }
        if (status.task_registered === false) {
            parts.push(el('p', {class: 'result warn', text: SCHEDULE_NOT_REGISTERED_TEXT}));
        } else {
            const next = status.next_run_at_ms ? formatDateTime(status.next_run_at_ms) : '未設定';
            parts.push(el('p', {class: 'schedule-next', text: `次回実行予定: ${next}`}));
        }
        const runs = Array.isArray(status.recent_runs) ? status.recent_runs : [];
        if (runs.length === 0) {
            parts.push(el('p', {class: 'hint', text: '定期実行の履歴はまだありません。'}));
        }
        for (const run of runs) {
            const label = SCHEDULE_RESULT_LABELS[run.result] ?? '未実行';
            parts.push(el('p', {
                class: 'hint',
                text: `${formatDateTime(run.scheduled_at_ms)} — ${label}${run.detail ? `（${run.detail}）` : ''}`,
            }));
        }
        return parts;
    }

    // ---- answers -------------------------------------------------------------------------

    function applyDashboardState(state) {
        if (typeof state.current_stage === 'string' && state.current_stage !== '') {
            s.stage = state.current_stage;
        }
        if (s.inFlight) {
            if (s.phase === 'starting' && state.is_running === true) {
                s.phase = 'running';
            }
            return;
        }
        if (state.is_running === true) {
            if (s.phase !== 'stopping') {
                s.phase = 'running';
            }
            s.outcome = null;
        } else if (s.phase === 'running' || s.phase === 'stopping') {
            s.phase = 'idle';
            s.stage = null;
        }
    }

    // A poll or preview: the answer is applied and its error cleared, or the failure kept as text
    // while the last answer stays; the panel is redrawn either way.
    async function fetchInto(command, errorKey, apply) {
        try {
            apply(await invokeCommand(command));
            s[errorKey] = null;
        } catch (error) {
            s[errorKey] = errorText(error);
        }
        draw();
    }

    function fetchDashboardState() {
        return fetchInto('get_dashboard_state', 'stateError', (answer) => {
            const state = {...answer};
            if (state.notes === null && s.state) {
                state.notes = s.state.notes;
            }
            s.state = state;
            applyDashboardState(state);
        });
    }

    function fetchScheduleStatus() {
        return fetchInto('get_schedule_status', 'scheduleError', (answer) => {
            if (answer !== null && answer !== undefined) {
                s.schedule = answer;
            }
        });
    }

    async function fetchLightPreview() {
        lightCalls += 1;
        await fetchInto('get_run_preview_light', 'lightError', (answer) => {
            const preview = {...answer};
            if (preview.resummarize_eligible_count === null && memory.light) {
                preview.resummarize_eligible_count = memory.light.resummarize_eligible_count;
            }
            memory.light = preview;
        });
        lightCalls -= 1;
    }

    // The count is null while another read or a run holds the ledger, and missing after a
    // failure; it is asked for again on the poll until it arrives, so that the checklist never
    // stays at "取得中".
    function refetchUnknownCount() {
        const known = memory.light && memory.light.resummarize_eligible_count !== null &&
            memory.light.resummarize_eligible_count !== undefined;
        if (!known && lightCalls === 0) {
            fetchLightPreview();
        }
    }

    async function observeLogin() {
        let answer;
        try {
            answer = await invokeCommand('detect_login_state');
        } catch (_) {
            answer = 'unknown';
        }
        const observed = answer === 'logged-in' || answer === 'logged-out' ? answer : 'unknown';
        memory.login = observed;
        memory.observedOnce = true;
        return observed;
    }

    // ---- actions -------------------------------------------------------------------------

    async function startManualRun() {
        if (s.phase === 'starting' || s.phase === 'running' || s.phase === 'stopping') {
            return;
        }
        s.inFlight = true;
        s.phase = 'starting';
        s.outcome = null;
        s.startedAt = Date.now();
        s.elapsedMs = 0;
        s.stage = 'hinotes';
        s.message = null;
        draw();
        timers.tick = setInterval(() => {
            if (elapsedNode) {
                elapsedNode.textContent = elapsedText();
            }
        }, ELAPSED_TICK_MS);

        const answers = [];
        let outcome;
        let error = null;
        try {
            const run = invokeCommand('run_hinotes_processing');
            fetchDashboardState();
            const hinotes = await run;
            answers.push(hinotes);
            if (hinotes && !hinotes.aborted_reason) {
                // The run read the note list, which HiNotes shows to a signed-in user only.
                memory.login = 'logged-in';
                memory.observedOnce = true;
                memory.manualOverride = false;
            }
            if (hinotes && hinotes.stopped === true) {
                outcome = 'stopped';
            } else {
                s.stage = 'resummarize';
                draw();
                const resummary = await invokeCommand('run_resummarization');
                answers.push(resummary);
                outcome = resummary && resummary.stopped === true ? 'stopped' : 'completed';
            }
        } catch (failure) {
            outcome = 'failed';
            error = errorText(failure);
        }
        if (outcome === 'completed') {
            const verdict = runVerdict(answers);
            if (verdict.failed) {
                outcome = 'failed';
                error = verdict.error;
            }
        }
        try {
            await invokeCommand('close_hinotes');
        } catch (_) {
            // The window closes with the next run at the latest.
        }
        s.elapsedMs = Date.now() - s.startedAt;
        s.startedAt = null;
        clearInterval(timers.tick);
        timers.tick = null;
        s.phase = 'done';
        s.outcome = outcome;
        s.stage = null;
        s.inFlight = false;
        const counts = countRunOutcomes(answers);
        s.partialFailures = outcome === 'completed' ? counts.failed : 0;
        const text = runSummaryText(outcome, counts.processed, counts.failed, s.elapsedMs, error);
        setMessage(text, outcome === 'completed' ? 'ok' : 'warn');
        draw();
        invokeCommand('notify_manual_run_finished', {outcome, detail: text}).catch(() => {});
        await fetchDashboardState();
        await fetchLightPreview();
    }

    async function stopRun() {
        try {
            await invokeCommand('stop_current_run');
            if (s.phase === 'running') {
                s.phase = 'stopping';
            }
            setMessage('停止を指示しました — 進行中の処理の完了後に止まります。', 'warn');
        } catch (error) {
            setMessage(`停止の指示に失敗しました: ${errorText(error)}`, 'warn');
        }
        draw();
        fetchDashboardState();
    }

    async function fetchHinotesCount() {
        if (s.hinotesBusy) {
            return;
        }
        s.hinotesBusy = true;
        draw();
        try {
            memory.hinotes = await invokeCommand('get_run_preview_hinotes');
            s.hinotesError = null;
        } catch (error) {
            s.hinotesError = errorText(error);
        }
        try {
            await invokeCommand('close_hinotes');
        } catch (_) {
            // The preview leaves the window open; a failed close changes nothing shown here.
        }
        s.hinotesBusy = false;
        draw();
        fetchLightPreview();
    }

    async function openHinotes() {
        try {
            await invokeCommand('open_hinotes', {forceVisible: true});
        } catch (error) {
            setMessage(errorText(error), 'warn');
            draw();
            return;
        }
        watchLogin();
    }

    function stopLoginPoll() {
        clearInterval(timers.loginPoll);
        timers.loginPoll = null;
    }

    function watchLogin() {
        stopLoginPoll();
        clearTimeout(timers.closeDelay);
        timers.closeDelay = null;
        loginSeries += 1;
        const series = loginSeries;
        let polls = 0;
        let confirmed = false;
        timers.loginPoll = setInterval(async () => {
            polls += 1;
            if (polls >= LOGIN_POLL_LIMIT) {
                stopLoginPoll();
            }
            const observed = await observeLogin();
            if (observed === 'logged-in') {
                memory.manualOverride = false;
                if (series === loginSeries && !confirmed && !s.disposed) {
                    confirmed = true;
                    stopLoginPoll();
                    setMessage('ログインを確認しました。まもなく HiNotes ウィンドウを閉じます。', 'ok');
                    timers.closeDelay = setTimeout(async () => {
                        timers.closeDelay = null;
                        try {
                            await invokeCommand('close_hinotes');
                        } catch (_) {
                            // Left open; the user can close it.
                        }
                        setMessage('ログインを確認し、HiNotes ウィンドウを閉じました。', 'ok');
                        draw();
                    }, LOGIN_CLOSE_DELAY_MS);
                }
            }
            draw();
        }, LOGIN_POLL_MS);
    }

    async function setHideWindow(value) {
        try {
            await invokeCommand('set_hide_hinotes_window', {value});
            if (memory.light) {
                memory.light = {...memory.light, hide_hinotes_window: value};
            }
            setMessage(value ? '処理中は HiNotes ウィンドウを隠します。' : '処理中も HiNotes ウィンドウを表示します。', 'ok');
        } catch (error) {
            setMessage(`設定の保存に失敗しました: ${errorText(error)}`, 'warn');
        }
        draw();
    }

    // A failure shows under the note whose button was pressed.
    async function openOutputFolder(noteId) {
        try {
            await invokeCommand('open_output_folder', {noteId});
            s.folderError = null;
        } catch (error) {
            s.folderError = {noteId, text: errorText(error)};
        }
        draw();
    }

    // ---- mount ---------------------------------------------------------------------------

    draw();
    fetchLightPreview();
    fetchDashboardState();
    fetchScheduleStatus();
    observeLogin().then((observed) => {
        if (observed === 'logged-in') {
            memory.manualOverride = false;
        }
        draw();
    });
    timers.poll = setInterval(() => {
        fetchDashboardState();
        fetchScheduleStatus();
        refetchUnknownCount();
    }, POLL_MS);

    return function dispose() {
        s.disposed = true;
        clearInterval(timers.poll);
        stopLoginPoll();
        clearTimeout(timers.closeDelay);
        clearInterval(timers.tick);
        timers.poll = timers.closeDelay = timers.tick = null;
    };
}

// ==== setup wizard ============================================================================

const WIZARD_STEPS = Object.freeze({
    login: {
        title: 'HiNotesにログイン',
        lead: 'HiNotesを開いてログインしてください。ログインが確認できたらチェックして次へ進みます。',
    },
    autoTransfer: {
        title: '自動転送の確認',
        lead: 'HiNotes側で録音の自動転送が有効になっていることを確認してください。',
    },
    outputFolder: {
        title: '出力先フォルダ',
        lead: 'エクスポートした要約テキスト（txt）の保存先を選びます。あとから設定画面の「保存先」タブで変更できます。',
    },
    engine: {
        title: '再要約エンジンの選択',
        lead: '独自プロンプトで要約を作り直すときの実行エンジンを選びます。消費するもの（従量課金かサブスクの枠か）が違うので、説明を読んで選んでください。',
    },
    apiKey: {
        title: 'OpenAI APIキー',
        lead: 'OpenAI APIキーを登録します。接続を確認したうえで システムのキーリング（Secret Service）に保存します。APIキーを用意せずに使いたい場合は、前のステップで Codex CLI を選んでください。',
    },
    codexEnv: {
        title: 'Codex CLI の確認',
        lead: 'インストール済みの Codex CLI を検出し、ChatGPT へのログイン状態を確認します。APIキーの入力は不要です。',
    },
    template: {title: 'HiNotes要約条件と待機時間', lead: SUMMARY_CONDITIONS_LEAD},
    schedule: {title: '定期実行設定', lead: SCHEDULE_LEAD},
});

export function wizardStepIds(engine) {
    return ['login', 'autoTransfer', 'outputFolder', 'engine', engineProfile(engine).showApiKey ? 'apiKey' : 'codexEnv',
            'template', 'schedule'];
}

export function wizardStepComplete(id, draft) {
    const filled = (text) => String(text ?? '').trim() !== '';
    switch (id) {
    case 'login':
        return draft.loginConfirmed === true;
    case 'autoTransfer':
        return draft.autoTransferConfirmed === true;
    case 'outputFolder':
        return filled(draft.outputRoot);
    case 'engine':
        return draft.resummaryEngine !== 'codex_cli' || draft.codexModeAcknowledged === true;
    case 'apiKey':
        return draft.hasApiKey === true;
    case 'codexEnv':
        return true;
    case 'template':
        return filled(draft.hinotesTemplate) && filled(draft.hinotesLanguage) && filled(draft.hinotesModel) &&
            draft.waitMinutes >= 1 && (draft.maxNotesPerRunUnlimited === true || draft.maxNotesPerRun >= 1);
    case 'schedule':
        return draft.scheduleEnabled !== true || isScheduleTime(draft.scheduleTime);
    default:
        return false;
    }
}

function wholeNumber(value) {
    return Number.isInteger(value) ? value : 0;
}

export function wizardDraft(view) {
    const summary = view.hinotes_summary || {};
    const schedule = view.schedule || {};
    return {
        loginConfirmed: false,
        autoTransferConfirmed: view.auto_transfer_confirmed === true,
        outputRoot: view.output_root ?? '',
        resummaryEngine: view.resummary_engine ?? 'openai_api',
        codexModeAcknowledged: view.codex_mode_acknowledged === true,
        codexExecutablePath: view.codex_executable_path ?? '',
        hasApiKey: view.has_api_key === true,
        hinotesTemplate: summary.template ?? '',
        hinotesLanguage: summary.language ?? '',
        hinotesModel: summary.model ?? '',
        waitMinutes: wholeNumber(view.wait_minutes),
        maxNotesPerRun: wholeNumber(view.max_notes_per_run),
        maxNotesPerRunUnlimited: view.max_notes_per_run_unlimited === true,
        scheduleEnabled: schedule.enabled === true,
        scheduleTime: schedule.time ?? '',
    };
}

export function wizardSettings(view, draft) {
    return {
        ...view,
        output_root: draft.outputRoot,
        auto_transfer_confirmed: draft.autoTransferConfirmed,
        resummary_engine: draft.resummaryEngine,
        codex_executable_path: draft.codexExecutablePath,
        codex_mode_acknowledged: draft.codexModeAcknowledged,
        hinotes_summary: {
            ...(view.hinotes_summary || {}),
            template: draft.hinotesTemplate,
            language: draft.hinotesLanguage,
            model: draft.hinotesModel,
        },
        wait_minutes: draft.waitMinutes,
        max_notes_per_run: draft.maxNotesPerRunUnlimited ? Math.max(draft.maxNotesPerRun, UNLIMITED_LIMIT_FLOOR)
                                                          : draft.maxNotesPerRun,
        max_notes_per_run_unlimited: draft.maxNotesPerRunUnlimited,
        schedule: {enabled: draft.scheduleEnabled, time: draft.scheduleEnabled ? draft.scheduleTime : null},
    };
}

export function SetupWizard(container, view, finish) {
    const given = view || {};
    const draft = wizardDraft(given);
    const probe = newCodexProbe();
    let step = 'login';
    let message = '';
    let finishing = false;
    let finished = false;
    let nextButton = null;
    let shown = null;

    function stepIds() {
        return wizardStepIds(draft.resummaryEngine);
    }

    // Another screen took the container (the shell navigated away): draw nothing more.
    function superseded() {
        return finished || (shown !== null && shown.parentNode !== container);
    }

    function refreshNext() {
        if (nextButton) {
            nextButton.disabled = finishing || !wizardStepComplete(step, draft);
        }
    }

    function setMessage(text) {
        message = text;
        draw();
    }

    const consent = engineConsentFlow({
        engine: () => draft.resummaryEngine,
        acknowledged: () => draft.codexModeAcknowledged,
        setEngine: (engine, chosen) => {
            draft.resummaryEngine = engine;
            if (chosen) {
                message = '';
            }
        },
        agreed: () => {
            draft.codexModeAcknowledged = true;
            draft.resummaryEngine = 'codex_cli';
            message = '';
        },
        showFailure: (text) => {
            message = text;
        },
        redraw: () => draw(),
    });

    async function openHinotes() {
        try {
            await invokeCommand('open_hinotes', {forceVisible: true});
            setMessage('');
        } catch (error) {
            setMessage(`HiNotesを開けませんでした: ${errorText(error)}`);
        }
    }

    async function pickFolder() {
        try {
            const path = await invokeCommand('pick_output_folder');
            if (typeof path === 'string' && path !== '') {
                draft.outputRoot = path;
                message = '';
            }
        } catch (error) {
            message = `フォルダ選択に失敗しました: ${errorText(error)}`;
        }
        draw();
    }

    async function saveApiKey(apiKey) {
        try {
            await invokeCommand('set_openai_api_key', {apiKey});
            draft.hasApiKey = true;
            message = '';
        } catch (error) {
            message = errorText(error);
        }
        draw();
    }

    function stepContent() {
        switch (step) {
        case 'login':
            return [
                el('div', {class: 'row'}, [button('HiNotesを開く', {icon: 'open', onClick: () => openHinotes()})]),
                toggleField('ログイン済みを確認した', draft.loginConfirmed, (value) => {
                    draft.loginConfirmed = value;
                    refreshNext();
                }),
            ];
        case 'autoTransfer':
            return [toggleField('自動転送を確認した', draft.autoTransferConfirmed, (value) => {
                draft.autoTransferConfirmed = value;
                refreshNext();
            })];
        case 'outputFolder':
            return [folderField({
                labelText: 'エクスポート(txt)の保存先',
                value: draft.outputRoot,
                onPick: () => pickFolder(),
            })];
        case 'engine': {
            const group = fieldGroup('再要約エンジン');
            group.append(engineChoices({
                selected: draft.resummaryEngine,
                onSelect: consent.select,
                buildDetails: (engine) => [
                    engineUsageNotice(engine),
                    engineProfile(engine).showConsentTerms ? consentPointsList() : null,
                ],
            }));
            return [group];
        }
        case 'apiKey':
            return [apiKeyGroup({
                hasKey: draft.hasApiKey,
                placeholder: 'sk-…',
                buttons: (input) => button('APIキーを保存', {onClick: () => saveApiKey(input.value)}),
                hint: '「APIキーを保存」を押した時点で保存されます。保存できるとバッジが「登録済み」に変わり、次へ進めます。',
            })];
        case 'codexEnv': {
            const group = fieldGroup('Codex CLI');
            appendChildren(group, codexPanel({
                probe,
                executablePath: draft.codexExecutablePath,
                onExecutablePathChange: (value) => {
                    draft.codexExecutablePath = value;
                },
                onInspect: () => inspectCodex(probe, draft.codexExecutablePath, draw),
            }));
            return [group];
        }
        case 'template': {
            const unlimited = draft.maxNotesPerRunUnlimited;
            const choose = (key) => (value) => {
                draft[key] = value;
                refreshNext();
            };
            return [
                catalogueSelect('HiNotesテンプレート', HINOTES_TEMPLATE_OPTIONS, draft.hinotesTemplate,
                                choose('hinotesTemplate'), {allowCustom: false}),
                catalogueSelect('言語', HINOTES_LANGUAGE_OPTIONS, draft.hinotesLanguage, choose('hinotesLanguage'),
                                {allowCustom: false}),
                catalogueSelect('HiNotesモデル', HINOTES_MODEL_OPTIONS, draft.hinotesModel, choose('hinotesModel'),
                                {allowCustom: false}),
                numberField('待機時間（分）', draft.waitMinutes, (value) => {
                    draft.waitMinutes = value ?? 0;
                    refreshNext();
                }, {sub: WAIT_HINT}),
                numberField('1回の処理件数上限', draft.maxNotesPerRun, (value) => {
                    draft.maxNotesPerRun = value ?? 0;
                    refreshNext();
                }, {
                    disabled: unlimited,
                    sub: unlimited ? LIMIT_HINT_UNLIMITED : LIMIT_HINT_LIMITED,
                    check: {
                        label: '上限を設けない',
                        checked: unlimited,
                        onChange: (checked) => {
                            draft.maxNotesPerRunUnlimited = checked;
                            draw();
                        },
                    },
                }),
            ];
        }
        case 'schedule': {
            const parts = [toggleField('定期実行を有効にする', draft.scheduleEnabled, (value) => {
                draft.scheduleEnabled = value;
                draw();
            })];
            if (draft.scheduleEnabled) {
                parts.push(timeField('実行時刻', draft.scheduleTime, (value) => {
                    draft.scheduleTime = value;
                    refreshNext();
                }, {sub: TIME_HINT}));
            }
            return parts;
        }
        default:
            return [];
        }
    }

    function move(offset) {
        const ids = stepIds();
        const index = ids.indexOf(step);
        const target = ids[index + offset];
        if (target) {
            message = '';
            step = target;
            draw();
        }
    }

    async function complete() {
        if (finishing || !wizardStepComplete(step, draft)) {
            return;
        }
        finishing = true;
        refreshNext();
        const settings = wizardSettings(given, draft);
        try {
            await invokeCommand('complete_setup', {settings});
        } catch (error) {
            finishing = false;
            setMessage(errorText(error));
            return;
        }
        try {
            await invokeCommand('update_schedule', {schedule: settings.schedule});
        } catch (error) {
            const stored = await storedScheduleAfterRefusal(settings.schedule);
            draft.scheduleEnabled = stored.enabled === true;
            draft.scheduleTime = stored.time ?? draft.scheduleTime;
            finishing = false;
            setMessage(`設定を保存しました。ただし、定期実行を登録できませんでした: ${errorText(error)}`);
            return;
        }
        finished = true;
        finish();
    }

    function draw() {
        if (superseded()) {
            return;
        }
        const ids = stepIds();
        const index = ids.indexOf(step);
        const last = index === ids.length - 1;
        const info = WIZARD_STEPS[step];
        const stepList = el('ol', {class: 'wizard-steps', attrs: {'aria-label': 'セットアップの手順'}},
                            ids.map((id, i) => {
                                const badge = el('span', {class: 'wizard-step__num'});
                                if (i < index) {
                                    badge.append(createIcon('check'));
                                } else {
                                    badge.textContent = String(i + 1);
                                }
                                return el('li', {
                                    class: i < index ? 'wizard-step wizard-step--done' : 'wizard-step',
                                    attrs: {'aria-current': i === index ? 'step' : null},
                                }, [badge, el('span', {class: 'wizard-step__title', text: WIZARD_STEPS[id].title})]);
                            }));
        nextButton = last
            ? button('セットアップを完了', {icon: 'check', className: 'primary wizard-next', onClick: () => complete()})
            : button('次へ', {icon: 'arrow-right', className: 'primary wizard-next', onClick: () => {
                if (wizardStepComplete(step, draft)) {
                    move(1);
                }
            }});
        refreshNext();
        const next = el('div', {class: 'settings-screen'}, [
            el('header', {class: 'app-header settings-header'}, [
                el('div', {class: 'settings-header__text'}, [
                    el('h1', {text: 'Vellumtrack — 初回セットアップ'}),
                    el('p', {class: 'hint', text: '初回だけの設定です。ここで決めた内容は、あとから設定画面で変更できます。'}),
                ]),
            ]),
            stepList,
            el('section', {class: 'settings-panel'}, [
                el('div', {class: 'wizard-panel__head'}, [el('h2', {text: `${index + 1}. ${info.title}`})]),
                el('p', {class: 'settings-panel__lead', text: info.lead}),
                stepContent(),
            ]),
            el('div', {class: 'settings-actions'}, [
                index > 0 ? button('戻る', {onClick: () => move(-1)}) : null,
                nextButton,
                message !== '' ? el('p', {class: 'result warn', text: message, attrs: {role: 'status'}}) : null,
            ]),
        ]);
        container.replaceChildren(next);
        shown = next;
        if (step === 'engine' && needsCodexConsent(draft.resummaryEngine, draft.codexModeAcknowledged)) {
            consent.openConsent();
        } else if (step === 'codexEnv' && !probe.autoInspected) {
            inspectCodex(probe, draft.codexExecutablePath, draw);
        }
    }

    draw();
}

// ==== settings screen =========================================================================

export const SETTINGS_TABS = Object.freeze([
    Object.freeze({
        id: 'output',
        label: '保存先',
        fields: ['output_root', 'export_file_name_template', 'resummary_output_root', 'resummary_file_name_template'],
    }),
    Object.freeze({
        id: 'conditions',
        label: '要約の条件',
        fields: ['hinotes_summary', 'wait_minutes', 'max_notes_per_run', 'max_notes_per_run_unlimited'],
    }),
    Object.freeze({
        id: 'resummary',
        label: '再要約',
        fields: ['resummary_engine', 'openai_model', 'codex_model', 'codex_executable_path', 'codex_mode_acknowledged'],
    }),
    Object.freeze({id: 'templates', label: 'テンプレート', fields: ['resummary_templates', 'selected_resummary_template_id']}),
    Object.freeze({id: 'schedule', label: '定期実行', fields: ['schedule']}),
    Object.freeze({id: 'about', label: '情報', fields: []}),
]);

const DIRTY_IGNORED_KEYS = Object.freeze(['codex_mode_acknowledged']);

const SETTINGS_TAB_LEADS = Object.freeze({
    output: 'エクスポート（txt）と再要約（md）の保存先・ファイル名を設定します。',
    conditions: SUMMARY_CONDITIONS_LEAD,
    resummary: '独自プロンプトで要約を作り直すときの、実行エンジンとモデルを設定します。プロンプトの編集は「テンプレート」タブです。',
    templates: '再要約に使うプロンプトを編集します。変数は各欄の下のボタンから差し込めます。',
    schedule: SCHEDULE_LEAD,
    about: 'このアプリの情報と、ご利用にあたってのお願いです。',
});

// The configured donation page over https, or null while the configuration still carries the
// template's placeholder (a host under the reserved top-level domain invalid): a page there could
// belong to anyone, so no link is shown.
export function realDonationPage(url) {
    let parsed;
    try {
        parsed = new URL(url);
    } catch (_) {
        return null;
    }
    const host = parsed.hostname.toLowerCase().replace(/\.$/, '');
    if (parsed.protocol !== 'https:' || host === 'invalid' || host.endsWith('.invalid')) {
        return null;
    }
    return url;
}

export const DONATION_PAGE_URL = realDonationPage(DONATION && DONATION.url);

const ABOUT_NOTES = Object.freeze([
    '本アプリは HiDock / HiNotes の公式アプリではありません。個人が開発した独立したユーティリティです。',
    'HiNotes を利用できるかどうか、その利用規約を守ること、およびアカウントの管理は、ご利用者ご自身の責任となります。',
    'HiNotes 側の画面や仕様が変わると、動作しなくなることがあります。動作は保証されません。',
]);

// The tab shown last, for the life of the page.
let rememberedSettingsTab = SETTINGS_TABS[0].id;

function isPlainObject(value) {
    return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function deepEqual(a, b) {
    if (a === b) {
        return true;
    }
    if (Array.isArray(a) || Array.isArray(b)) {
        return Array.isArray(a) && Array.isArray(b) && a.length === b.length &&
            a.every((item, i) => deepEqual(item, b[i]));
    }
    if (isPlainObject(a) && isPlainObject(b)) {
        const keys = Object.keys(a);
        return keys.length === Object.keys(b).length &&
            keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && deepEqual(a[key], b[key]));
    }
    return false;
}

export function dirtyTabs(saved, current) {
    return SETTINGS_TABS
        .filter((tab) => tab.fields.some((key) => !DIRTY_IGNORED_KEYS.includes(key) && !deepEqual(saved[key], current[key])))
        .map((tab) => tab.id);
}

export function collectSaveErrors(values) {
    const messages = {};
    for (const error of numericSettingErrors(values.wait_minutes, values.max_notes_per_run,
                                             values.max_notes_per_run_unlimited)) {
        messages[error.key] = error.message;
    }
    const scheduleError = scheduleTimeError(values.schedule);
    if (scheduleError) {
        messages.schedule = scheduleError;
    }
    const errors = [];
    for (const tab of SETTINGS_TABS) {
        for (const field of tab.fields) {
            if (messages[field]) {
                errors.push({tabId: tab.id, field, message: messages[field]});
            }
        }
    }
    return errors;
}

function numberOrNone(value) {
    return Number.isInteger(value) && value >= 0 ? value : null;
}

export function mountSettingsScreen(container, loaded, rerunBoot) {
    let working = {...loaded};
    let waitMinutes = numberOrNone(loaded.wait_minutes);
    let maxNotesPerRun = numberOrNone(loaded.max_notes_per_run);
    const currentValues = () => ({...working, wait_minutes: waitMinutes, max_notes_per_run: maxNotesPerRun});
    let saved = currentValues();
    let saveErrors = [];
    let savePromise = null;
    let disposed = false;
    let wizardShown = false;
    const probe = newCodexProbe();
    const statusLine = el('p', {class: 'result', attrs: {role: 'status'}});
    let tabButtons = {};
    const screen = el('div', {class: 'settings-screen'});
    container.append(screen);

    function live() {
        return !disposed && !wizardShown;
    }

    function setStatus(text, kind) {
        if (!live()) {
            return;
        }
        statusLine.textContent = text;
        statusLine.className = `result ${kind}`;
    }

    function selectedTab() {
        return SETTINGS_TABS.find((tab) => tab.id === rememberedSettingsTab) || SETTINGS_TABS[0];
    }

    const ctx = {
        get view() {
            return working;
        },
        get waitMinutes() {
            return waitMinutes;
        },
        get maxNotesPerRun() {
            return maxNotesPerRun;
        },
        fieldError(key) {
            const error = saveErrors.find((entry) => entry.field === key);
            return error ? error.message : null;
        },
        patch(changes) {
            working = {...working, ...changes};
            refreshTabMarks();
        },
        setWaitMinutes(value) {
            waitMinutes = value;
            refreshTabMarks();
        },
        setMaxNotesPerRun(value) {
            maxNotesPerRun = value;
            refreshTabMarks();
        },
        render: () => render(),
    };

    function refreshTabMarks() {
        if (!live()) {
            return;
        }
        const dirty = dirtyTabs(saved, currentValues());
        for (const tab of SETTINGS_TABS) {
            const node = tabButtons[tab.id];
            if (!node) {
                continue;
            }
            node.classList.remove('settings-tab--error');
            node.removeAttribute('aria-label');
            for (const dot of node.querySelectorAll('.settings-tab__dot')) {
                dot.remove();
            }
            if (saveErrors.some((error) => error.tabId === tab.id)) {
                node.classList.add('settings-tab--error');
                node.append(el('span', {class: 'settings-tab__dot settings-tab__dot--error', attrs: {'aria-hidden': 'true'}}));
                node.setAttribute('aria-label', `${tab.label}（エラーあり）`);
            } else if (dirty.includes(tab.id)) {
                node.append(el('span', {class: 'settings-tab__dot', attrs: {'aria-hidden': 'true'}}));
                node.setAttribute('aria-label', `${tab.label}（未保存の変更あり）`);
            }
        }
    }

    function selectTab(id) {
        if (id !== selectedTab().id) {
            rememberedSettingsTab = id;
            render();
        }
        if (tabButtons[id]) {
            tabButtons[id].focus();
        }
    }

    function onTabKey(event) {
        const ids = SETTINGS_TABS.map((tab) => tab.id);
        const index = ids.indexOf(selectedTab().id);
        const target = {
            ArrowRight: ids[(index + 1) % ids.length],
            ArrowLeft: ids[(index - 1 + ids.length) % ids.length],
            Home: ids[0],
            End: ids[ids.length - 1],
        }[event.key];
        if (target) {
            event.preventDefault();
            selectTab(target);
        }
    }

    const consent = engineConsentFlow({
        engine: () => working.resummary_engine,
        acknowledged: () => working.codex_mode_acknowledged,
        setEngine: (engine) => ctx.patch({resummary_engine: engine}),
        agreed: () => {
            working = {...working, codex_mode_acknowledged: true, resummary_engine: 'codex_cli'};
        },
        showFailure: (text) => setStatus(text, 'warn'),
        redraw: () => render(),
    });

    async function pickFolder(key) {
        let path;
        try {
            path = await invokeCommand('pick_output_folder');
        } catch (error) {
            setStatus(`フォルダ選択に失敗しました: ${errorText(error)}`, 'warn');
            render();
            return;
        }
        if (typeof path === 'string' && path !== '') {
            ctx.patch({[key]: path});
            render();
        }
    }

    // The key takes effect at once through its own command; the badge follows, no tab is marked.
    async function changeApiKey(command, args, hasKey, doneText) {
        try {
            await invokeCommand(command, args);
            working = {...working, has_api_key: hasKey};
            setStatus(doneText, 'ok');
        } catch (error) {
            setStatus(errorText(error), 'warn');
        }
        render();
    }

    async function openDonationPage() {
        try {
            await invokeCommand('plugin:opener|open_url', {url: DONATION_PAGE_URL});
        } catch (error) {
            setStatus(`ブラウザを開けませんでした: ${errorText(error)}`, 'warn');
            render();
        }
    }

    function attemptSave() {
        if (!savePromise) {
            savePromise = runSave().finally(() => {
                savePromise = null;
            });
        }
        return savePromise;
    }

    async function runSave() {
        saveErrors = collectSaveErrors(currentValues());
        if (saveErrors.length > 0) {
            setStatus(`保存できません。あと ${saveErrors.length} 件の修正が必要です。`, 'warn');
            rememberedSettingsTab = saveErrors[0].tabId;
            render();
            setTimeout(() => {
                if (!live()) {
                    return;
                }
                const field = screen.querySelector('.settings-panel .field--error');
                const control = field && field.querySelector('input, select, textarea');
                if (control) {
                    control.focus();
                }
            }, 0);
            return false;
        }
        if (working.max_notes_per_run_unlimited === true && maxNotesPerRun === null) {
            maxNotesPerRun = UNLIMITED_LIMIT_FLOOR;
        }
        const payload = buildSavePayload();
        try {
            await invokeCommand('save_settings', {settings: payload});
        } catch (error) {
            setStatus(`保存に失敗しました: ${errorText(error)}`, 'warn');
            render();
            return false;
        }
        // The file is written either way; a schedule that the timer refused is stored off.
        let ok = true;
        try {
            await invokeCommand('update_schedule', {schedule: payload.schedule});
            setStatus('保存しました。', 'ok');
        } catch (error) {
            ok = false;
            working = {...working, schedule: await storedScheduleAfterRefusal(payload.schedule)};
            setStatus(`保存しました。ただし、定期実行を登録できませんでした: ${errorText(error)}`, 'warn');
        }
        saved = currentValues();
        render();
        return ok;
    }

    function buildSavePayload() {
        const payload = currentValues();
        delete payload.has_api_key;
        return payload;
    }

    function apiKeySection() {
        return apiKeyGroup({
            hasKey: working.has_api_key === true,
            placeholder: '新しいAPIキー',
            buttons: (input) => [
                button('APIキーを保存', {
                    onClick: () => changeApiKey('set_openai_api_key', {apiKey: input.value}, true, 'APIキーを保存しました。'),
                }),
                button('APIキーを削除', {
                    onClick: () => changeApiKey('clear_openai_api_key', {}, false, 'APIキーを削除しました。'),
                }),
            ],
            hint: 'APIキーは「APIキーを保存」を押した時点で保存されます（画面下の「保存」は不要です）。削除も同じくその場で反映されます。',
        });
    }

    function engineDetails(engine) {
        const profile = engineProfile(engine);
        const parts = [engineUsageNotice(engine)];
        if (profile.showCodexEnvironment) {
            const group = fieldGroup('Codex CLI');
            appendChildren(group, codexPanel({
                probe,
                executablePath: working.codex_executable_path,
                onExecutablePathChange: (value) => ctx.patch({codex_executable_path: value}),
                onInspect: () => inspectCodex(probe, working.codex_executable_path, render),
            }));
            parts.push(group);
        }
        if (profile.showApiKey) {
            parts.push(apiKeySection());
        }
        parts.push(catalogueSelect(profile.modelLabel, profile.modelOptions, working[profile.modelKey],
                                   (value) => ctx.patch({[profile.modelKey]: value})));
        if (profile.showConsentTerms) {
            parts.push(el('details', {class: 'consent-terms'}, [
                el('summary', {class: 'consent-terms__summary', text: CONSENT_TITLE}),
                consentPointsList(),
            ]));
        }
        return parts;
    }

    function resummaryEngineSection() {
        const group = fieldGroup('再要約エンジン');
        group.append(engineChoices({
            selected: working.resummary_engine,
            onSelect: consent.select,
            buildDetails: engineDetails,
        }));
        return [group];
    }

    function aboutSections() {
        return [
            el('section', {class: 'about-section'}, [
                el('h2', {text: 'バージョン'}),
                el('p', {class: 'about-version', text: `Vellumtrack ${APP_VERSION}`}),
            ]),
            updateSection(currentUpdateStore(), () => runUpdateCheck('manual', render), () => startUpdateApply(render)),
            el('section', {class: 'about-section'}, [
                el('h2', {text: 'このアプリについて'}),
                el('ul', {class: 'about-list'}, ABOUT_NOTES.map((note) => el('li', {text: note}))),
            ]),
            DONATION_PAGE_URL && el('section', {class: 'about-section'}, [
                el('h2', {text: '開発を応援する'}),
                el('p', {text: 'HiNotes 側の変更への追随と、これからの改善は、応援に支えられています。'}),
                el('div', {class: 'row'}, [
                    button('Ko-fi で応援する', {icon: 'open', className: 'button--quiet', onClick: () => openDonationPage()}),
                ]),
                el('p', {
                    class: 'hint',
                    text: `これは任意の寄付（投げ銭）で、機能や保証の対価ではありません。ボタンを押すと次のページが開きます: ${DONATION_PAGE_URL}`,
                }),
            ]),
        ];
    }

    function tabParts(id) {
        switch (id) {
        case 'output':
            return outputSection(ctx, (key) => pickFolder(key));
        case 'conditions':
            return summaryConditionsSection(ctx);
        case 'resummary':
            return resummaryEngineSection();
        case 'templates':
            return templateEditorSection(ctx);
        case 'schedule':
            return scheduleSection(ctx);
        default:
            return aboutSections();
        }
    }

    function openWizard() {
        wizardShown = true;
        SetupWizard(container, currentValues(), rerunBoot);
    }

    function render() {
        if (!live()) {
            return;
        }
        const tab = selectedTab();
        tabButtons = {};
        const tablist = el('div', {class: 'settings-tablist', attrs: {role: 'tablist', 'aria-label': '設定カテゴリ'}},
                           SETTINGS_TABS.map((entry) => {
                               const selected = entry.id === tab.id;
                               const node = el('button', {
                                   type: 'button',
                                   class: 'settings-tab',
                                   id: `settings-tab-${entry.id}`,
                                   tabIndex: selected ? 0 : -1,
                                   attrs: {
                                       role: 'tab',
                                       'aria-selected': selected ? 'true' : 'false',
                                       'aria-controls': selected ? `settings-panel-${entry.id}` : null,
                                   },
                                   on: {click: () => selectTab(entry.id), keydown: onTabKey},
                               }, [el('span', {text: entry.label})]);
                               tabButtons[entry.id] = node;
                               return node;
                           }));
        const panel = el('section', {
            class: tab.id === SETTINGS_TABS[0].id ? 'settings-panel settings-panel--first-tab' : 'settings-panel',
            id: `settings-panel-${tab.id}`,
            attrs: {role: 'tabpanel', 'aria-labelledby': `settings-tab-${tab.id}`},
        }, [el('p', {class: 'settings-panel__lead', text: SETTINGS_TAB_LEADS[tab.id]}), tabParts(tab.id)]);
        screen.replaceChildren(
            el('header', {class: 'app-header settings-header'}, [
                el('div', {class: 'settings-header__text'}, [
                    el('h1', {text: '設定'}),
                    el('p', {class: 'hint', text: '保存していない変更は、別の画面へ移動すると破棄されます。'}),
                ]),
                button('セットアップウィザードを開く', {className: 'button--quiet', onClick: () => openWizard()}),
            ]),
            tablist,
            panel,
            el('div', {class: 'settings-actions'}, [
                button('保存', {icon: 'save', className: 'primary', onClick: () => attemptSave()}),
                statusLine,
            ]),
        );
        refreshTabMarks();
        if (needsCodexConsent(working.resummary_engine, working.codex_mode_acknowledged)) {
            consent.openConsent();
        } else if (working.resummary_engine === 'codex_cli' && !probe.autoInspected) {
            inspectCodex(probe, working.codex_executable_path, render);
        }
    }

    render();

    return {
        hasUnsavedChanges: () => dirtyTabs(saved, currentValues()).length > 0,
        unsavedTabLabels: () => {
            const dirty = dirtyTabs(saved, currentValues());
            return SETTINGS_TABS.filter((tab) => dirty.includes(tab.id)).map((tab) => tab.label);
        },
        attemptSave,
        dispose() {
            disposed = true;
        },
    };
}

let leaveGuardOpen = false;

export function LeaveGuardDialog({unsavedTabLabels, attemptSave, onLeave}) {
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
    const save = button('保存して移動', {
        className: 'primary',
        onClick: async () => {
            saving = true;
            cancel.disabled = discard.disabled = save.disabled = true;
            let ok = false;
            try {
                ok = (await attemptSave()) === true;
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
            el('ul', {class: 'leave-guard__tabs'}, (unsavedTabLabels || []).map((label) => el('li', {text: label}))),
            el('div', {class: 'consent-dialog__actions'}, [cancel, discard, save]),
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

// ==== shell and boot ==========================================================================

const SIDEBAR_ITEMS = Object.freeze([
    Object.freeze({id: 'dashboard', label: 'ダッシュボード', icon: 'dashboard'}),
    Object.freeze({id: 'settings', label: '設定', icon: 'settings'}),
]);

// Routes of links handed to the running program (a vellumtrack://settings link opened by the
// desktop); answers a function that stops following them.
function followDeepLinks(onRoute) {
    let stopped = false;
    let unlisten = null;
    const stop = () => Promise.resolve().then(() => unlisten && unlisten()).catch(() => {});
    listenEvent('deep-link', (event) => {
        if (!stopped && event && typeof event.payload === 'string') {
            onRoute(event.payload);
        }
    }).then((remove) => {
        unlisten = remove;
        if (stopped) {
            stop();
        }
    }, () => {
        // Without the event the sidebar still leads everywhere.
    });
    return () => {
        stopped = true;
        stop();
    };
}

// The shell on the page, so that a boot re-run can stop the screen it replaces.
let mountedShell = null;

export function AppShell(root, rerunBoot) {
    let current = 'dashboard';
    let disposeScreen = null;
    let settingsHandle = null;
    // Answers of a settings load that a later navigation overtook are dropped.
    let mountToken = 0;
    const nav = el('nav', {class: 'sidebar', attrs: {'aria-label': 'メインナビゲーション'}});
    const content = el('main', {class: 'shell-content'});
    root.replaceChildren(el('div', {class: 'shell'}, [nav, content]));
    const removeToast = mountUpdateToast(root);
    const stopDeepLinks = followDeepLinks((route) => {
        if (route === 'settings') {
            navigate('settings');
        }
    });

    function drawSidebar() {
        nav.replaceChildren(
            el('div', {class: 'sidebar-brand', text: 'Vellumtrack'}),
            el('ul', {class: 'sidebar-nav'}, SIDEBAR_ITEMS.map((item) => el('li', {}, [
                prependIcon(el('button', {
                    type: 'button',
                    class: item.id === current ? 'nav-item is-active' : 'nav-item',
                    attrs: {'aria-current': item.id === current ? 'page' : null},
                    on: {click: () => navigate(item.id)},
                }, [el('span', {text: item.label})]), item.icon),
            ]))),
        );
    }

    function navigate(id) {
        if (id === current && disposeScreen) {
            return;
        }
        if (current === 'settings' && id !== 'settings' && settingsHandle && settingsHandle.hasUnsavedChanges()) {
            const handle = settingsHandle;
            LeaveGuardDialog({
                unsavedTabLabels: handle.unsavedTabLabels(),
                attemptSave: () => handle.attemptSave(),
                onLeave: () => {
                    // The user may have navigated meanwhile; leave only the screen that asked.
                    if (settingsHandle === handle) {
                        complete(id);
                    }
                },
            });
            return;
        }
        complete(id);
    }

    function complete(id) {
        current = id;
        drawSidebar();
        mountScreen();
    }

    function unmountScreen() {
        if (disposeScreen) {
            disposeScreen();
        }
        disposeScreen = null;
        settingsHandle = null;
        content.replaceChildren();
    }

    async function mountScreen() {
        mountToken += 1;
        const token = mountToken;
        unmountScreen();
        if (current === 'dashboard') {
            disposeScreen = DashboardScreen(content);
            return;
        }
        let view;
        try {
            view = await invokeCommand('load_settings');
        } catch (error) {
            if (token === mountToken) {
                content.replaceChildren(el('p', {class: 'result warn', text: `設定の読み込みに失敗しました: ${errorText(error)}`}));
            }
            return;
        }
        if (token !== mountToken) {
            return;
        }
        const handle = mountSettingsScreen(content, view, rerunBoot);
        settingsHandle = handle;
        disposeScreen = () => handle.dispose();
    }

    drawSidebar();
    mountScreen();
    return {
        dispose() {
            mountToken += 1;
            if (disposeScreen) {
                disposeScreen();
            }
            disposeScreen = null;
            settingsHandle = null;
            removeToast();
            stopDeepLinks();
        },
    };
}

export async function bootApp(root) {
    if (mountedShell) {
        mountedShell.dispose();
        mountedShell = null;
    }
    let view;
    try {
        view = await invokeCommand('load_settings');
    } catch (error) {
        root.replaceChildren(document.createTextNode(`設定の読み込みに失敗しました: ${errorText(error)}`));
        return;
    }
    const rerun = () => bootApp(root);
    if (view && view.setup_completed === true) {
        mountedShell = AppShell(root, rerun);
    } else {
        SetupWizard(root, view || {}, rerun);
    }
}

const appRoot = document.getElementById('app');
if (!appRoot) {
    throw new Error('#app が見つかりません');
}
bootApp(appRoot);
