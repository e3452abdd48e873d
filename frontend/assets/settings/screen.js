// The settings screen: the tabs of settings, saved together with "保存", and the setup wizard
// opened from its header.

import {errorText, invokeCommand} from '../lib/backend.js';
import {button, el} from '../lib/dom.js';
import {engineConsentFlow, needsCodexConsent} from '../forms/engine.js';
import {inspectCodex, newCodexProbe} from '../forms/codex.js';
import {mountWizard} from '../wizard/screen.js';
import {SETTINGS_TABS, currentValues, dirtyTabs, newSettingsState, unsavedTabLabels} from './state.js';
import {attemptSave} from './save.js';
import {refreshTabMarks, tabList, tabPanel} from './tabs.js';

// The tab shown last, for the life of the page.
let rememberedSettingsTab = SETTINGS_TABS[0].id;

// What the shared form sections read and change of the screen's values.
function formContext(ss) {
    const change = (changes) => {
        ss.st = {...ss.st, ...changes};
        refreshTabMarks(ss);
    };
    return {
        get view() {
            return ss.st.working;
        },
        get waitMinutes() {
            return ss.st.waitMinutes;
        },
        get maxNotesPerRun() {
            return ss.st.maxNotesPerRun;
        },
        get scheduleCannotRun() {
            return ss.scheduleCannotRun;
        },
        fieldError(key) {
            const error = ss.st.saveErrors.find((entry) => entry.field === key);
            return error ? error.message : null;
        },
        patch: (changes) => change({working: {...ss.st.working, ...changes}}),
        setWaitMinutes: (value) => change({waitMinutes: value}),
        setMaxNotesPerRun: (value) => change({maxNotesPerRun: value}),
        render: () => ss.render(),
    };
}

// Whether this session could run the daily timer at all, asked once when the schedule tab shows;
// the answer only matters once the schedule is switched on, where it redraws to warn.
async function checkScheduleSession(ss) {
    if (ss.scheduleCannotRun !== undefined) {
        return;
    }
    ss.scheduleCannotRun = null;
    let status = null;
    try {
        status = await invokeCommand('get_schedule_status');
    } catch {
        // Nothing known: the save says it if it comes to that.
    }
    // None while the ledger is busy: asked again next time.
    ss.scheduleCannotRun = status ? status.task_state === 'no_manager' : undefined;
    if (ss.scheduleCannotRun && ss.live() && ss.selectedTab().id === 'schedule' && ss.st.working.schedule?.enabled === true) {
        ss.render();
    }
}

function consentFlow(ss) {
    return engineConsentFlow({
        engine: () => ss.st.working.resummary_engine,
        acknowledged: () => ss.st.working.codex_mode_acknowledged,
        setEngine: (engine) => ss.ctx.patch({resummary_engine: engine}),
        agreed: () => {
            ss.st = {...ss.st, working: {...ss.st.working, codex_mode_acknowledged: true, resummary_engine: 'codex_cli'}};
        },
        showFailure: (text) => ss.setStatus(text, 'warn'),
        redraw: () => ss.render(),
    });
}

async function pickFolder(ss, key) {
    let path;
    try {
        path = await invokeCommand('pick_output_folder');
    } catch (error) {
        ss.setStatus(`フォルダ選択に失敗しました: ${errorText(error)}`, 'warn');
        ss.render();
        return;
    }
    if (typeof path === 'string' && path !== '') {
        ss.ctx.patch({[key]: path});
        ss.render();
    }
}

function header(ss) {
    return el('header', {class: 'app-header settings-header'}, [
        el('div', {class: 'settings-header__text'}, [
            el('h1', {text: '設定'}),
            el('p', {class: 'hint', text: '保存していない変更は、別の画面へ移動すると破棄されます。'}),
        ]),
        button('セットアップウィザードを開く', {className: 'button--quiet', onClick: () => openWizard(ss)}),
    ]);
}

// The wizard takes the screen's place; finished, it starts the page again.
function openWizard(ss) {
    ss.wizard = mountWizard(ss.container, {view: currentValues(ss.st), finish: ss.rerunBoot});
}

function render(ss) {
    if (!ss.live()) {
        return;
    }
    const tab = ss.selectedTab();
    ss.screen.replaceChildren(header(ss), tabList(ss, tab.id), tabPanel(ss, tab), el('div', {class: 'settings-actions'}, [
        button('保存', {icon: 'save', className: 'primary', onClick: () => attemptSave(ss)}),
        ss.statusLine,
    ]));
    refreshTabMarks(ss);
    if (tab.id === 'schedule') {
        checkScheduleSession(ss);
    }
    const working = ss.st.working;
    if (needsCodexConsent(working.resummary_engine, working.codex_mode_acknowledged)) {
        ss.consent.openConsent();
    } else if (working.resummary_engine === 'codex_cli' && !ss.probe.autoInspected) {
        inspectCodex(ss.probe, working.codex_executable_path, ss.render);
    }
}

// The screen's controller: its state, the nodes kept across draws and the moves its tabs and forms
// call. The tab chosen is the page's, kept for the next visit to the screen.
function newController(container, view, rerunBoot) {
    const ss = {
        container,
        rerunBoot,
        st: newSettingsState(view),
        savePromise: null,
        disposed: false,
        wizard: null,
        probe: newCodexProbe(),
        statusLine: el('p', {class: 'result', attrs: {role: 'status'}}),
        tabButtons: {},
        screen: el('div', {class: 'settings-screen'}),
    };
    ss.live = () => !ss.disposed && !ss.wizard;
    ss.render = () => render(ss);
    ss.setStatus = (text, kind) => {
        if (ss.live()) {
            ss.statusLine.textContent = text;
            ss.statusLine.className = `result ${kind}`;
        }
    };
    ss.selectedTab = () => SETTINGS_TABS.find((tab) => tab.id === rememberedSettingsTab) || SETTINGS_TABS[0];
    ss.selectTabQuietly = (id) => {
        rememberedSettingsTab = id;
    };
    ss.selectTab = (id) => {
        if (id !== ss.selectedTab().id) {
            rememberedSettingsTab = id;
            ss.render();
        }
        if (ss.tabButtons[id]) {
            ss.tabButtons[id].focus();
        }
    };
    ss.pickFolder = (key) => pickFolder(ss, key);
    return ss;
}

// Mounts the settings screen into the container on the settings the back end gave (`view`);
// `rerunBoot` starts the page again once the wizard opened from here has finished. Its unsaved
// changes are the tabs whose values differ from the last save, and their save is the screen's.
export function mountSettings(container, {view, rerunBoot}) {
    const ss = newController(container, view, rerunBoot);
    ss.ctx = formContext(ss);
    ss.consent = consentFlow(ss);
    container.append(ss.screen);
    ss.render();
    return {
        dispose() {
            ss.disposed = true;
            if (ss.wizard) {
                ss.wizard.dispose();
            }
        },
        unsavedChanges() {
            if (dirtyTabs(ss.st.saved, currentValues(ss.st)).length === 0) {
                return null;
            }
            return {labels: unsavedTabLabels(ss.st), save: () => attemptSave(ss)};
        },
    };
}
