// The interface's icons: line drawings on a 24 by 24 grid, hidden from assistive technology.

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

// An icon as an inline SVG element; a spinner turns.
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

// Puts the icon in front of the element's content and answers the element.
export function prependIcon(element, name) {
    element.insertBefore(createIcon(name), element.firstChild);
    return element;
}
