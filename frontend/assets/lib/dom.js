// The element builders every screen draws with. The page runs under a strict content security
// policy: no inline script, no inline style attributes (styles are set through the CSSOM), no eval.

import {prependIcon} from './icons.js';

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

// Appends children as el() does: nested arrays flattened, null, undefined and false skipped.
export function appendChildren(node, children) {
    for (const child of [children].flat(Infinity)) {
        if (child !== null && child !== undefined && child !== false) {
            node.append(child);
        }
    }
}

// A plain button (never a submit button) with an optional icon in front of its text.
export function button(label, {icon, className, onClick, disabled = false, attrs} = {}) {
    const node = el('button', {
        class: className,
        type: 'button',
        disabled,
        attrs,
        on: onClick ? {click: onClick} : undefined,
    }, [el('span', {text: label})]);
    return icon ? prependIcon(node, icon) : node;
}

// The number of the last id given out.
let uniqueCounter = 0;

// An element id no other element of the page has.
export function uniqueId(prefix) {
    uniqueCounter += 1;
    return `${prefix}-${uniqueCounter}`;
}

// A grey bar that stands for a line still loading.
export function skeletonLine(size) {
    return el('div', {class: `skeleton skeleton-line skeleton-line--${size}`});
}

// Marks a control of a panel that is rebuilt while the user works in it, so that the rebuilt
// panel can give the keyboard focus back to the same control.
export function keyed(node, key) {
    node.dataset.focusKey = key;
    return node;
}

// The tab that a key moves to in a tab list (arrows wrap around, Home and End go to the ends), or
// undefined for any other key.
export function tabKeyTarget(ids, currentId, key) {
    const index = ids.indexOf(currentId);
    const targets = {
        ArrowRight: ids[(index + 1) % ids.length],
        ArrowLeft: ids[(index - 1 + ids.length) % ids.length],
        Home: ids[0],
        End: ids[ids.length - 1],
    };
    return Object.hasOwn(targets, key) ? targets[key] : undefined;
}
