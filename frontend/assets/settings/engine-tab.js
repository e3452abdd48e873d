// The settings screen's re-summary tab: the engine, and under the chosen one its Codex tool, its
// OpenAI key, its model and, for Codex, the terms the user agreed to.

import {errorText, invokeCommand} from '../lib/backend.js';
import {appendChildren, button, el} from '../lib/dom.js';
import {engineProfile} from '../lib/catalogues.js';
import {catalogueSelect, fieldGroup} from '../forms/fields.js';
import {CONSENT_TITLE, apiKeyGroup, consentPointsList, engineChoices, engineUsageNotice} from '../forms/engine.js';
import {codexPanel, inspectCodex} from '../forms/codex.js';

// The key takes effect at once through its own command; the badge follows, no tab is marked.
async function changeApiKey(ss, change, hasKey, doneText) {
    try {
        await change();
        ss.st = {...ss.st, working: {...ss.st.working, has_api_key: hasKey}};
        ss.setStatus(doneText, 'ok');
    } catch (error) {
        ss.setStatus(errorText(error), 'warn');
    }
    ss.render();
}

function apiKeySection(ss) {
    return apiKeyGroup({
        hasKey: ss.st.working.has_api_key === true,
        placeholder: '新しいAPIキー',
        buttons: (input) => [
            button('APIキーを保存', {
                onClick: () => changeApiKey(ss, () => invokeCommand('set_openai_api_key', {apiKey: input.value}), true, 'APIキーを保存しました。'),
            }),
            button('APIキーを削除', {
                onClick: () => changeApiKey(ss, () => invokeCommand('clear_openai_api_key', {}), false, 'APIキーを削除しました。'),
            }),
        ],
        hint: 'APIキーは「APIキーを保存」を押した時点で保存されます（画面下の「保存」は不要です）。削除も同じくその場で反映されます。',
    });
}

function engineDetails(ss, engine) {
    const profile = engineProfile(engine);
    const working = ss.st.working;
    const parts = [engineUsageNotice(engine)];
    if (profile.showCodexEnvironment) {
        const group = fieldGroup('Codex CLI');
        appendChildren(group, codexPanel({
            probe: ss.probe,
            executablePath: working.codex_executable_path,
            onExecutablePathChange: (value) => ss.ctx.patch({codex_executable_path: value}),
            onInspect: () => inspectCodex(ss.probe, ss.st.working.codex_executable_path, ss.render),
        }));
        parts.push(group);
    }
    if (profile.showApiKey) {
        parts.push(apiKeySection(ss));
    }
    parts.push(catalogueSelect(profile.modelLabel, profile.modelOptions, working[profile.modelKey],
                               (value) => ss.ctx.patch({[profile.modelKey]: value})));
    if (profile.showConsentTerms) {
        parts.push(el('details', {class: 'consent-terms'}, [
            el('summary', {class: 'consent-terms__summary', text: CONSENT_TITLE}),
            consentPointsList(),
        ]));
    }
    return parts;
}

// The re-summary tab: the engine cards, the chosen one's model and its key or Codex rows.
export function resummaryEngineSection(ss) {
    const group = fieldGroup('再要約エンジン');
    group.append(engineChoices({
        selected: ss.st.working.resummary_engine,
        onSelect: ss.consent.select,
        buildDetails: (engine) => engineDetails(ss, engine),
    }));
    return [group];
}
