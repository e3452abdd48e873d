// The dashboard's frame: the header, the tabs with their marks and the panel, which is drawn again
// from the state on every change.

import {el, tabKeyTarget} from '../lib/dom.js';
import {createIcon} from '../lib/icons.js';
import {DASHBOARD_TABS, selectedTab, tabIndicator} from './state.js';
import {historyTab} from './history-tab.js';
import {runTab} from './run-tab.js';
import {scheduleTab} from './schedule-tab.js';

const TAB_INDICATOR_SUFFIX = Object.freeze({
    none: '',
    running: '（実行中）',
    failed: '（失敗）',
    attention: '（未実行あり）',
});

function selectTab(d, id) {
    if (id !== selectedTab(d.memory)) {
        d.memory = {...d.memory, tab: id};
        drawDashboard(d);
    }
    d.tabButtons[id].focus();
}

function onTabKey(d, event) {
    const next = tabKeyTarget(DASHBOARD_TABS.map((tab) => tab.id), selectedTab(d.memory), event.key);
    if (next) {
        event.preventDefault();
        selectTab(d, next);
    }
}

// The screen's elements, appended to the container; the panel stays empty until the first draw.
export function buildDashboard(d, container) {
    d.tabButtons = {};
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
            on: {click: () => selectTab(d, tab.id), keydown: (event) => onTabKey(d, event)},
        }, [el('span', {class: 'dashboard-tab__label', text: tab.label})]);
        d.tabButtons[tab.id] = tabButton;
        tablist.append(tabButton);
    }
    d.panel = el('div', {attrs: {role: 'tabpanel'}});
    const screen = el('div', {class: 'dashboard'});
    screen.append(el('header', {class: 'app-header'}, [el('h1', {text: 'ダッシュボード'})]), tablist, d.panel);
    container.append(screen);
}

function drawIndicator(node, tab, indicator) {
    node.classList.remove('settings-tab--error');
    for (const mark of node.querySelectorAll('.dashboard-tab__spinner, .settings-tab__dot')) {
        mark.remove();
    }
    if (indicator === 'none') {
        node.removeAttribute('aria-label');
        return;
    }
    node.setAttribute('aria-label', tab.label + TAB_INDICATOR_SUFFIX[indicator]);
    if (indicator === 'running') {
        const spinner = createIcon('spinner');
        spinner.classList.add('dashboard-tab__spinner');
        node.append(spinner);
    } else {
        node.classList.add('settings-tab--error');
        node.append(el('span', {class: 'settings-tab__dot settings-tab__dot--error', attrs: {'aria-hidden': 'true'}}));
    }
}

function drawTabs(d) {
    const selected = selectedTab(d.memory);
    for (const tab of DASHBOARD_TABS) {
        const node = d.tabButtons[tab.id];
        const isSelected = tab.id === selected;
        node.setAttribute('aria-selected', isSelected ? 'true' : 'false');
        node.tabIndex = isSelected ? 0 : -1;
        if (isSelected) {
            node.setAttribute('aria-controls', `dashboard-panel-${tab.id}`);
        } else {
            node.removeAttribute('aria-controls');
        }
        // Redrawn only when it changes, so that the spinner keeps turning.
        const indicator = tabIndicator(d.s, d.memory, tab.id);
        if (d.indicatorsDrawn[tab.id] !== indicator) {
            d.indicatorsDrawn[tab.id] = indicator;
            drawIndicator(node, tab, indicator);
        }
    }
}

function tabContent(d, selected) {
    if (selected === 'run') {
        return runTab(d);
    }
    return selected === 'history' ? [historyTab(d)] : scheduleTab(d);
}

// Draws the tabs and the selected panel from the state; a stopped screen draws nothing.
export function drawDashboard(d) {
    if (d.disposed) {
        return;
    }
    drawTabs(d);
    const selected = selectedTab(d.memory);
    const panel = d.panel;
    // The panel is rebuilt on every poll; keep the keyboard focus on the same control.
    const focusKey = panel.contains(document.activeElement) ? document.activeElement.dataset.focusKey : null;
    panel.id = `dashboard-panel-${selected}`;
    panel.setAttribute('aria-labelledby', `dashboard-tab-${selected}`);
    panel.className = selected === DASHBOARD_TABS[0].id ? 'dashboard-panel dashboard-panel--first-tab'
                                                       : 'dashboard-panel';
    d.elapsedNode = null;
    panel.replaceChildren(...tabContent(d, selected));
    if (focusKey) {
        const again = panel.querySelector(`[data-focus-key="${CSS.escape(focusKey)}"]`);
        if (again && !again.disabled) {
            again.focus();
        }
    }
}
