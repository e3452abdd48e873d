// The settings screen's tabs: the tab list with its marks (unsaved changes, errors) and the panel
// of the selected tab.

import {el, tabKeyTarget} from '../lib/dom.js';
import {SCHEDULE_LEAD, SUMMARY_CONDITIONS_LEAD, scheduleSection, summaryConditionsSection} from '../forms/sections.js';
import {outputSection} from '../forms/file-names.js';
import {templateEditorSection} from '../forms/templates.js';
import {SETTINGS_TABS, currentValues, dirtyTabs} from './state.js';
import {aboutSections} from './about.js';
import {resummaryEngineSection} from './engine-tab.js';

const SETTINGS_TAB_LEADS = Object.freeze({
    output: 'エクスポート（txt）と再要約（md）の保存先・ファイル名を設定します。',
    conditions: SUMMARY_CONDITIONS_LEAD,
    resummary: '独自プロンプトで要約を作り直すときの、実行エンジンとモデルを設定します。プロンプトの編集は「テンプレート」タブです。',
    templates: '再要約に使うプロンプトを編集します。変数は各欄の下のボタンから差し込めます。',
    schedule: SCHEDULE_LEAD,
    about: 'このアプリの情報と、ご利用にあたってのお願いです。',
});

function drawTabMark(node, tab, hasError, isDirty) {
    node.classList.remove('settings-tab--error');
    node.removeAttribute('aria-label');
    for (const dot of node.querySelectorAll('.settings-tab__dot')) {
        dot.remove();
    }
    if (hasError) {
        node.classList.add('settings-tab--error');
        node.append(el('span', {class: 'settings-tab__dot settings-tab__dot--error', attrs: {'aria-hidden': 'true'}}));
        node.setAttribute('aria-label', `${tab.label}（エラーあり）`);
    } else if (isDirty) {
        node.append(el('span', {class: 'settings-tab__dot', attrs: {'aria-hidden': 'true'}}));
        node.setAttribute('aria-label', `${tab.label}（未保存の変更あり）`);
    }
}

// Marks each tab with an error of the last save or with changes not saved yet.
export function refreshTabMarks(ss) {
    if (!ss.live()) {
        return;
    }
    const dirty = dirtyTabs(ss.st.saved, currentValues(ss.st));
    for (const tab of SETTINGS_TABS) {
        const node = ss.tabButtons[tab.id];
        if (node) {
            drawTabMark(node, tab, ss.st.saveErrors.some((error) => error.tabId === tab.id), dirty.includes(tab.id));
        }
    }
}

function onTabKey(ss, event) {
    const target = tabKeyTarget(SETTINGS_TABS.map((tab) => tab.id), ss.selectedTab().id, event.key);
    if (target) {
        event.preventDefault();
        ss.selectTab(target);
    }
}

// The tab bar: only the selected tab is in the focus order, and the arrow keys move along it.
export function tabList(ss, selectedId) {
    ss.tabButtons = {};
    return el('div', {class: 'settings-tablist', attrs: {role: 'tablist', 'aria-label': '設定カテゴリ'}},
              SETTINGS_TABS.map((entry) => {
                  const selected = entry.id === selectedId;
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
                      on: {click: () => ss.selectTab(entry.id), keydown: (event) => onTabKey(ss, event)},
                  }, [el('span', {text: entry.label})]);
                  ss.tabButtons[entry.id] = node;
                  return node;
              }));
}

function tabParts(ss, id) {
    switch (id) {
    case 'output':
        return outputSection(ss.ctx, (key) => ss.pickFolder(key));
    case 'conditions':
        return summaryConditionsSection(ss.ctx);
    case 'resummary':
        return resummaryEngineSection(ss);
    case 'templates':
        return templateEditorSection(ss.ctx);
    case 'schedule':
        return scheduleSection(ss.ctx);
    default:
        return aboutSections(ss.render, ss.setStatus);
    }
}

// The selected tab's panel: its lead over its sections.
export function tabPanel(ss, tab) {
    return el('section', {
        class: tab.id === SETTINGS_TABS[0].id ? 'settings-panel settings-panel--first-tab' : 'settings-panel',
        id: `settings-panel-${tab.id}`,
        attrs: {role: 'tabpanel', 'aria-labelledby': `settings-tab-${tab.id}`},
    }, [el('p', {class: 'settings-panel__lead', text: SETTINGS_TAB_LEADS[tab.id]}), tabParts(ss, tab.id)]);
}
