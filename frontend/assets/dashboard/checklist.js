// The checklist before a run: the HiNotes sign-in, the notes to process, the re-summary engine and
// whether the configured HiNotes template still exists.

import {button, el, keyed} from '../lib/dom.js';
import {RESUMMARY_ENGINE_OPTIONS} from '../lib/catalogues.js';
import {checkTemplateLabel} from './template-check.js';
import {loginStatus} from './state.js';

const LOGIN_TITLE = 'HiNotes ログイン';
const LOGIN_UNCONFIRMED_TEXT =
    '未確認 — 未ログインのまま実行すると途中で失敗することがあります。「HiNotesを開く」でウィンドウを表示し、ログインしてください。確認できると数秒後に自動で閉じます。すでにログイン済みなら「ログイン済みにする」で先へ進めます。';
const LOGIN_UNREACHABLE_TEXT =
    'HiNotesが応答しません — HiNotesのページを読み込めないため、ログイン状態を確認できません。しばらくしてから「HiNotesを開く」で再試行してください。';
const TEMPLATE_TITLE = 'テンプレート整合';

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

// The button that shows the HiNotes window for the user to sign in or look.
export function openHinotesButton(d, disabled) {
    return button('HiNotesを開く', {icon: 'open', disabled, onClick: () => d.actions.openHinotes()});
}

function loginRow(d, disabled) {
    const login = loginStatus(d.memory);
    if (login === 'pending') {
        return checkRow('login', 'idle', LOGIN_TITLE, '判定中…', []);
    }
    if (login === 'auto') {
        return checkRow('login', 'ok', LOGIN_TITLE, '確認済み（自動判定）', [openHinotesButton(d, disabled)]);
    }
    if (login === 'manual') {
        return checkRow('login', 'ok', LOGIN_TITLE, '確認済み（手動で宣言）— 自動判定では確認できていません。', [
            button('自動判定に戻す', {icon: 'refresh', disabled, onClick: () => d.actions.declareLogin(false)}),
        ]);
    }
    if (login === 'unreachable') {
        return checkRow('login', 'warn', LOGIN_TITLE, LOGIN_UNREACHABLE_TEXT, [openHinotesButton(d, disabled)]);
    }
    return checkRow('login', 'warn', LOGIN_TITLE, LOGIN_UNCONFIRMED_TEXT, [
        openHinotesButton(d, disabled),
        button('ログイン済みにする', {icon: 'check', disabled, onClick: () => d.actions.declareLogin(true)}),
    ]);
}

function targetsRow(d, disabled) {
    const {s, memory} = d;
    const light = memory.light;
    const resummaryCount = light && light.resummarize_eligible_count !== null &&
            light.resummarize_eligible_count !== undefined
        ? `${light.resummarize_eligible_count}件`
        : '取得中';
    const fetchCount = () => d.actions.fetchHinotesCount();
    if (s.hinotesBusy) {
        return checkRow('targets', 'idle', '処理対象', 'HiNotesを確認しています…（ノート数によっては時間がかかります）', []);
    }
    if (s.hinotesError !== null) {
        return checkRow('targets', 'warn', '処理対象', s.hinotesError, [
            openHinotesButton(d, disabled),
            button('再試行', {icon: 'refresh', disabled, onClick: fetchCount}),
        ]);
    }
    if (memory.hinotes) {
        return checkRow('targets', 'ok', '処理対象',
                        `HiNotes ${memory.hinotes.hinotes_eligible_count}件 ・ 再要約 ${resummaryCount}`,
                        [button('再取得', {icon: 'refresh', disabled, onClick: fetchCount})]);
    }
    // Until HiNotes is asked, the ledger tells what the runs left.
    const left = light ? light.hinotes_unfinished_count : null;
    const hinotesCount = left !== null && left !== undefined ? `${left}件（処理履歴より）` : '未取得';
    return checkRow('targets', 'idle', '処理対象', `HiNotes ${hinotesCount} ・ 再要約 ${resummaryCount}`,
                    [button('件数を取得', {icon: 'refresh', disabled, onClick: fetchCount})]);
}

function engineRow(light) {
    if (!light) {
        return checkRow('engine', 'idle', '再要約エンジン', '取得中', []);
    }
    const engine = RESUMMARY_ENGINE_OPTIONS.find((option) => option.value === light.resummary_engine) ||
        RESUMMARY_ENGINE_OPTIONS[0];
    return checkRow('engine', 'ok', '再要約エンジン', `${engine.label} — ${engine.sub}`, []);
}

function templateRow(memory) {
    const light = memory.light;
    if (!light) {
        return checkRow('template', 'idle', TEMPLATE_TITLE, '件数取得時に照合します。', []);
    }
    const template = (light.hinotes_summary && light.hinotes_summary.template) ?? '';
    const labels = memory.hinotes && Array.isArray(memory.hinotes.current_template_labels)
        ? memory.hinotes.current_template_labels
        : [];
    if (labels.length === 0) {
        return checkRow('template', 'idle', TEMPLATE_TITLE,
                        `設定テンプレート「${template}」— 件数取得時に現行UIと照合します。`, []);
    }
    const check = checkTemplateLabel(template, labels);
    if (check.found) {
        return checkRow('template', 'ok', TEMPLATE_TITLE, `設定テンプレート「${template}」は現行UIに存在します。`, []);
    }
    if (check.suggestions.length > 0) {
        return checkRow('template', 'warn', TEMPLATE_TITLE,
                        `テンプレート「${template}」が現行UIに見つかりません。近い候補: ${check.suggestions.join(' / ')}`, []);
    }
    return checkRow('template', 'warn', TEMPLATE_TITLE,
                    `テンプレート「${template}」が現行UIに見つかりません。このまま実行すると要約条件の設定に失敗する可能性があります。`,
                    []);
}

// The checks under the run panel: the sign-in, the notes to process, the engine and the template.
export function checklist(d, disabled) {
    return el('div', {class: 'checklist'}, [
        loginRow(d, disabled),
        targetsRow(d, disabled),
        engineRow(d.memory.light),
        templateRow(d.memory),
    ]);
}
