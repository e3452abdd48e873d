// The first-run setup wizard: one step at a time, and at the end the settings saved and the daily
// schedule registered.

import {errorText, invokeCommand} from '../lib/backend.js';
import {button, el, uniqueId} from '../lib/dom.js';
import {createIcon} from '../lib/icons.js';
import {engineConsentFlow, needsCodexConsent} from '../forms/engine.js';
import {inspectCodex, newCodexProbe} from '../forms/codex.js';
import {storedScheduleAfterRefusal} from '../forms/sections.js';
import {canGoOn, newWizardState, scheduleRefused, wizardMoved, wizardSettings, wizardStepBlocker, wizardStepComplete,
        wizardStepIds, withDraft, withMessage} from './state.js';
import {WIZARD_STEPS, stepContent} from './steps.js';

function consentFlow(wz) {
    return engineConsentFlow({
        engine: () => wz.st.draft.resummaryEngine,
        acknowledged: () => wz.st.draft.codexModeAcknowledged,
        setEngine: (engine, chosen) => {
            wz.change({resummaryEngine: engine});
            if (chosen) {
                wz.st = withMessage(wz.st, '');
            }
        },
        agreed: () => {
            wz.st = withMessage(withDraft(wz.st, {codexModeAcknowledged: true, resummaryEngine: 'codex_cli'}), '');
        },
        showFailure: (text) => {
            wz.st = withMessage(wz.st, text);
        },
        redraw: () => wz.draw(),
    });
}

function say(wz, text) {
    wz.st = withMessage(wz.st, text);
    wz.draw();
}

async function openHinotes(wz) {
    try {
        await invokeCommand('open_hinotes', {forceVisible: true});
        say(wz, '');
    } catch (error) {
        say(wz, `HiNotesを開けませんでした: ${errorText(error)}`);
    }
}

async function pickFolder(wz) {
    try {
        const path = await invokeCommand('pick_output_folder');
        if (typeof path === 'string' && path !== '') {
            wz.st = withMessage(withDraft(wz.st, {outputRoot: path}), '');
        }
    } catch (error) {
        wz.st = withMessage(wz.st, `フォルダ選択に失敗しました: ${errorText(error)}`);
    }
    wz.draw();
}

async function saveApiKey(wz, apiKey) {
    try {
        await invokeCommand('set_openai_api_key', {apiKey});
        wz.st = withMessage(withDraft(wz.st, {hasApiKey: true}), '');
    } catch (error) {
        wz.st = withMessage(wz.st, errorText(error));
    }
    wz.draw();
}

// Saves the settings and registers the schedule; the wizard ends only when both succeeded.
async function complete(wz) {
    if (wz.st.finishing || !wizardStepComplete(wz.st.step, wz.st.draft)) {
        return;
    }
    wz.st = {...wz.st, finishing: true};
    wz.refreshNext();
    const settings = wizardSettings(wz.given, wz.st.draft);
    try {
        await invokeCommand('complete_setup', {settings});
    } catch (error) {
        wz.st = {...wz.st, finishing: false};
        say(wz, errorText(error));
        return;
    }
    try {
        await invokeCommand('update_schedule', {schedule: settings.schedule});
    } catch (error) {
        const stored = await storedScheduleAfterRefusal(settings.schedule);
        wz.st = scheduleRefused(wz.st, stored, errorText(error));
        wz.draw();
        return;
    }
    wz.st = {...wz.st, finished: true};
    wz.finish();
}

function stepList(ids, index) {
    return el('ol', {class: 'wizard-steps', attrs: {'aria-label': 'セットアップの手順'}}, ids.map((id, i) => {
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
}

function nextButton(wz, last) {
    if (last) {
        return button('セットアップを完了', {icon: 'check', className: 'primary wizard-next', onClick: () => complete(wz)});
    }
    return button('次へ', {icon: 'arrow-right', className: 'primary wizard-next', onClick: () => {
        if (wizardStepComplete(wz.st.step, wz.st.draft)) {
            wz.st = wizardMoved(wz.st, 1);
            wz.draw();
        }
    }});
}

function wizardPage(wz, ids, index) {
    const info = WIZARD_STEPS[wz.st.step];
    return el('div', {class: 'settings-screen'}, [
        el('header', {class: 'app-header settings-header'}, [
            el('div', {class: 'settings-header__text'}, [
                el('h1', {text: 'Vellumtrack — 初回セットアップ'}),
                el('p', {class: 'hint', text: '初回だけの設定です。ここで決めた内容は、あとから設定画面で変更できます。'}),
            ]),
        ]),
        stepList(ids, index),
        el('section', {class: 'settings-panel'}, [
            el('div', {class: 'wizard-panel__head'}, [el('h2', {text: `${index + 1}. ${info.title}`})]),
            el('p', {class: 'settings-panel__lead', text: info.lead}),
            stepContent(wz),
        ]),
        el('div', {class: 'settings-actions'}, [
            index > 0 ? button('戻る', {onClick: () => {
                wz.st = wizardMoved(wz.st, -1);
                wz.draw();
            }}) : null,
            wz.nextButton,
            wz.nextReason,
            wz.st.message !== '' ? el('p', {class: 'result warn', text: wz.st.message, attrs: {role: 'status'}}) : null,
        ]),
    ]);
}

// Another screen took the container (the shell navigated away): draw nothing more.
function superseded(wz) {
    return wz.disposed || wz.st.finished || (wz.shown !== null && wz.shown.parentNode !== wz.container);
}

function draw(wz) {
    if (superseded(wz)) {
        return;
    }
    const ids = wizardStepIds(wz.st.draft.resummaryEngine);
    const index = ids.indexOf(wz.st.step);
    wz.nextButton = nextButton(wz, index === ids.length - 1);
    wz.nextReason = el('p', {class: 'hint wizard-next__reason', attrs: {id: uniqueId('wizard-next-reason')}});
    wz.nextButton.setAttribute('aria-describedby', wz.nextReason.id);
    wz.refreshNext();
    const page = wizardPage(wz, ids, index);
    wz.container.replaceChildren(page);
    wz.shown = page;
    const draft = wz.st.draft;
    if (wz.st.step === 'engine' && needsCodexConsent(draft.resummaryEngine, draft.codexModeAcknowledged)) {
        wz.consent.openConsent();
    } else if (wz.st.step === 'codexEnv' && !wz.probe.autoInspected) {
        inspectCodex(wz.probe, draft.codexExecutablePath, wz.draw);
    }
}

// Mounts the wizard into the container on the settings the back end gave (`view`); `finish` is
// called once the settings are saved and the schedule is registered. Nothing typed into the
// wizard is kept when the user leaves it, as before its end nothing was saved.
export function mountWizard(container, {view, finish}) {
    const given = view || {};
    const wz = {
        container,
        given,
        finish,
        st: newWizardState(given),
        probe: newCodexProbe(),
        nextButton: null,
        nextReason: null,
        shown: null,
        disposed: false,
    };
    wz.draw = () => draw(wz);
    wz.change = (changes) => {
        wz.st = withDraft(wz.st, changes);
    };
    wz.refreshNext = () => {
        if (wz.nextButton) {
            wz.nextButton.disabled = !canGoOn(wz.st);
            const reason = wizardStepBlocker(wz.st.step, wz.st.draft);
            wz.nextReason.textContent = reason ?? '';
            wz.nextReason.hidden = reason === null;
        }
    };
    wz.consent = consentFlow(wz);
    wz.actions = {
        openHinotes: () => openHinotes(wz),
        pickFolder: () => pickFolder(wz),
        saveApiKey: (apiKey) => saveApiKey(wz, apiKey),
    };
    wz.draw();
    return {
        dispose() {
            wz.disposed = true;
        },
        unsavedChanges: () => null,
    };
}
