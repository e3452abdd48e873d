// The wizard's steps: their titles and leads, and the fields of each.

import {appendChildren, button, el} from '../lib/dom.js';
import {engineProfile} from '../lib/catalogues.js';
import {fieldGroup, folderField, timeField, toggleField} from '../forms/fields.js';
import {SCHEDULE_LEAD, SUMMARY_CONDITIONS_LEAD, TIME_HINT, summaryConditionFields} from '../forms/sections.js';
import {apiKeyGroup, consentPointsList, engineChoices, engineUsageNotice} from '../forms/engine.js';
import {codexPanel, inspectCodex} from '../forms/codex.js';

export const WIZARD_STEPS = Object.freeze({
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

// A change of the draft that only decides whether "次へ" can be pressed: the fields stay as typed.
function choose(wz, key, value) {
    wz.change({[key]: value});
    wz.refreshNext();
}

function loginStep(wz) {
    return [
        el('div', {class: 'row'}, [button('HiNotesを開く', {icon: 'open', onClick: () => wz.actions.openHinotes()})]),
        toggleField('ログイン済みを確認した', wz.st.draft.loginConfirmed, (value) => choose(wz, 'loginConfirmed', value)),
    ];
}

function engineStep(wz) {
    const group = fieldGroup('再要約エンジン');
    group.append(engineChoices({
        selected: wz.st.draft.resummaryEngine,
        onSelect: wz.consent.select,
        buildDetails: (engine) => [
            engineUsageNotice(engine),
            engineProfile(engine).showConsentTerms ? consentPointsList() : null,
        ],
    }));
    return [group];
}

function apiKeyStep(wz) {
    return [apiKeyGroup({
        hasKey: wz.st.draft.hasApiKey,
        placeholder: 'sk-…',
        buttons: (input) => button('APIキーを保存', {onClick: () => wz.actions.saveApiKey(input.value)}),
        hint: '「APIキーを保存」を押した時点で保存されます。保存できるとバッジが「登録済み」に変わり、次へ進めます。',
    })];
}

function codexStep(wz) {
    const group = fieldGroup('Codex CLI');
    appendChildren(group, codexPanel({
        probe: wz.probe,
        executablePath: wz.st.draft.codexExecutablePath,
        onExecutablePathChange: (value) => wz.change({codexExecutablePath: value}),
        onInspect: () => inspectCodex(wz.probe, wz.st.draft.codexExecutablePath, wz.draw),
    }));
    return [group];
}

function templateStep(wz) {
    const draft = wz.st.draft;
    const pick = (key) => (value) => choose(wz, key, value);
    return summaryConditionFields({
        template: draft.hinotesTemplate,
        language: draft.hinotesLanguage,
        model: draft.hinotesModel,
        waitMinutes: draft.waitMinutes,
        maxNotesPerRun: draft.maxNotesPerRun,
        unlimited: draft.maxNotesPerRunUnlimited,
    }, {
        template: pick('hinotesTemplate'),
        language: pick('hinotesLanguage'),
        model: pick('hinotesModel'),
        waitMinutes: (value) => choose(wz, 'waitMinutes', value ?? 0),
        maxNotesPerRun: (value) => choose(wz, 'maxNotesPerRun', value ?? 0),
        unlimited: (checked) => {
            wz.change({maxNotesPerRunUnlimited: checked});
            wz.draw();
        },
    });
}

function scheduleStep(wz) {
    const draft = wz.st.draft;
    const parts = [toggleField('定期実行を有効にする', draft.scheduleEnabled, (value) => {
        wz.change({scheduleEnabled: value});
        wz.draw();
    })];
    if (draft.scheduleEnabled) {
        parts.push(timeField('実行時刻', draft.scheduleTime, (value) => choose(wz, 'scheduleTime', value),
                             {sub: TIME_HINT}));
    }
    return parts;
}

const STEP_CONTENT = Object.freeze({
    login: loginStep,
    autoTransfer: (wz) => [toggleField('自動転送を確認した', wz.st.draft.autoTransferConfirmed,
                                       (value) => choose(wz, 'autoTransferConfirmed', value))],
    outputFolder: (wz) => [folderField({
        labelText: 'エクスポート(txt)の保存先',
        value: wz.st.draft.outputRoot,
        onPick: () => wz.actions.pickFolder(),
    })],
    engine: engineStep,
    apiKey: apiKeyStep,
    codexEnv: codexStep,
    template: templateStep,
    schedule: scheduleStep,
});

// The fields of the wizard's current step.
export function stepContent(wz) {
    const content = STEP_CONTENT[wz.st.step];
    return content ? content(wz) : [];
}
