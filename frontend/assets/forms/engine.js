// The choice of the re-summary engine, the consent that the Codex engine needs first, and the
// OpenAI key row, as the wizard and the settings screen show them.

import {errorText, invokeCommand} from '../lib/backend.js';
import {button, el} from '../lib/dom.js';
import {RESUMMARY_ENGINE_OPTIONS, engineProfile} from '../lib/catalogues.js';
import {createFieldHint, fieldGroup} from './fields.js';

export const CONSENT_TITLE = 'Codex CLI モードの利用条件';
const CONSENT_POINTS = Object.freeze([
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

let engineGroupCounter = 0;

// The engines as radio cards, the chosen one with `buildDetails`' rows under it. Each group has a
// radio name of its own, so that two groups on the page never share one choice.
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

// The note on whose quota the engine spends, for the engines that have one.
export function engineUsageNotice(engine) {
    const notice = engineProfile(engine).quotaNotice;
    return notice ? el('p', {class: 'settings-note', text: notice}) : null;
}

function keepEngineFocus() {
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

// Codex must first have the user's consent, given once.
export function needsCodexConsent(engine, acknowledged) {
    return engine === 'codex_cli' && acknowledged !== true;
}

// The consent's points, as the dialog and the settings' terms show them.
export function consentPointsList() {
    return el('ol', {class: 'consent-points'}, CONSENT_POINTS.map((point) => el('li', {}, [
        el('div', {class: 'consent-points__head'}, [el('p', {class: 'consent-points__heading', text: point.heading})]),
        el('p', {class: 'consent-points__body', text: point.body}),
    ])));
}

let openConsentDialog = null;

// The consent dialog, one at a time: agreeing waits for `onAgree` to store the consent, and any
// other way out (the button, Escape, a click beside it) declines.
function CodexConsentDialog({onAgree, onDecline}) {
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
export function apiKeyGroup({hasKey, placeholder, buttons, hint}) {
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
