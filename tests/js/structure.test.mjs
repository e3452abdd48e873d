// The shape of the JavaScript as a whole, which no single file's lint can see: the page's modules
// import one another without cycles, each of their exports is imported by a module or a test,
// every screen module answers the screen contract, and the page, the scripts sent into HiNotes,
// the fixture site and these tests say in a comment above each exported or long function what it
// is for.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import * as espree from 'espree';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ASSETS = path.join(REPO, 'frontend/assets');
// A function this long needs a paragraph above it saying what it is for.
const LONG_FUNCTION_LINES = 30;
// The folders whose exported and long functions each carry a paragraph.
const DOCUMENTED_FOLDERS = ['app/scripts', 'frontend/assets', 'tests/fixtures/hinotes-site', 'tests/js'];

// The script files under `folder`, its packages left out.
function scriptsUnder(folder) {
    return fs.readdirSync(folder, {withFileTypes: true, recursive: true})
        .filter((entry) => entry.isFile() && /\.m?js$/.test(entry.name))
        .map((entry) => path.join(entry.parentPath, entry.name))
        .filter((file) => !file.includes(`${path.sep}node_modules${path.sep}`))
        .sort();
}

function parse(file) {
    const sourceType = /\.mjs$/.test(file) || file.startsWith(ASSETS) ? 'module' : 'script';
    return espree.parse(fs.readFileSync(file, 'utf8'),
                        {ecmaVersion: 'latest', sourceType, comment: true, loc: true, range: true});
}

// Calls `visit(node, parent)` for every node of the tree.
function walk(node, visit, parent = null) {
    visit(node, parent);
    for (const [key, value] of Object.entries(node)) {
        if (key === 'parent' || !value || typeof value !== 'object') {
            continue;
        }
        for (const child of Array.isArray(value) ? value : [value]) {
            if (child && typeof child.type === 'string') {
                walk(child, visit, node);
            }
        }
    }
}

// The module a specifier names, as a path: relative to the importing file, or an address under
// /assets/ as the page and the in-page tests use it. Packages and Node's own are nobody's here.
function resolveSpecifier(from, specifier) {
    if (specifier.startsWith('/assets/')) {
        return path.join(ASSETS, specifier.slice('/assets/'.length));
    }
    return specifier.startsWith('.') ? path.resolve(path.dirname(from), specifier) : null;
}

// The names read from a dynamically imported module: the in-page tests keep it, alone or spread
// with others into one object, in a variable whose members they then read. '*' when it is used in
// any other way.
function dynamicallyTaken(importNode, parents) {
    let node = importNode;
    while (['AwaitExpression', 'SpreadElement', 'ObjectExpression'].includes(parents.get(node)?.type)) {
        node = parents.get(node);
    }
    const declarator = parents.get(node);
    if (declarator?.type !== 'VariableDeclarator' || declarator.id.type !== 'Identifier') {
        return ['*'];
    }
    let scope = declarator;
    while (scope && !/Function/.test(scope.type)) {
        scope = parents.get(scope);
    }
    const names = [];
    walk(scope ?? declarator, (n) => {
        if (n.type === 'MemberExpression' && !n.computed && n.object.type === 'Identifier' &&
            n.object.name === declarator.id.name) {
            names.push(n.property.name);
        }
    });
    return names;
}

// What a file takes from other modules: {module, names}, where names holds '*' for all of them.
function importsOf(file, ast) {
    const found = [];
    const add = (specifier, names) => {
        const module = resolveSpecifier(file, specifier);
        if (module) {
            found.push({module, names});
        }
    };
    const parents = new Map();
    walk(ast, (node, parent) => parents.set(node, parent));
    walk(ast, (node) => {
        if (node.type === 'ImportDeclaration') {
            add(node.source.value, node.specifiers.map((s) => (
                s.type === 'ImportSpecifier' ? s.imported.name : s.type === 'ImportDefaultSpecifier' ? 'default' : '*')));
        } else if (node.type === 'ExportNamedDeclaration' && node.source) {
            add(node.source.value, node.specifiers.map((s) => s.local.name));
        } else if (node.type === 'ExportAllDeclaration') {
            add(node.source.value, ['*']);
        } else if (node.type === 'ImportExpression' && node.source.type === 'Literal') {
            add(node.source.value, dynamicallyTaken(node, parents));
        }
    });
    return found;
}

// The names a module exports.
function exportsOf(ast) {
    const names = [];
    for (const node of ast.body) {
        if (node.type === 'ExportDefaultDeclaration') {
            names.push('default');
        } else if (node.type === 'ExportNamedDeclaration' && node.declaration) {
            const declaration = node.declaration;
            if (declaration.type === 'VariableDeclaration') {
                names.push(...declaration.declarations.map((d) => d.id.name));
            } else {
                names.push(declaration.id.name);
            }
        } else if (node.type === 'ExportNamedDeclaration') {
            names.push(...node.specifiers.map((s) => s.exported.name));
        }
    }
    return names;
}

// The page's modules and the import edges between them.
function moduleGraph() {
    const graph = new Map();
    for (const file of scriptsUnder(ASSETS)) {
        const ast = parse(file);
        graph.set(file, {ast, imports: importsOf(file, ast)});
    }
    return graph;
}

// Every cycle of imports, each as the list of modules around it (found once, from its first
// module in the walk's order).
function importCycles(graph) {
    const cycles = [];
    const state = new Map();  // module → 'open' while on the walk's path, 'done' after
    const visit = (module, trail) => {
        state.set(module, 'open');
        for (const {module: next} of graph.get(module).imports) {
            if (!graph.has(next)) {
                continue;
            }
            if (state.get(next) === 'open') {
                cycles.push([...trail.slice(trail.indexOf(next)), next]);
            } else if (!state.has(next)) {
                visit(next, [...trail, next]);
            }
        }
        state.set(module, 'done');
    };
    for (const module of graph.keys()) {
        if (!state.has(module)) {
            visit(module, [module]);
        }
    }
    return cycles;
}

const relative = (file) => path.relative(REPO, file);

describe('the page modules', () => {
    const graph = moduleGraph();

    test('import one another without cycles', () => {
        assert.deepEqual(importCycles(graph).map((cycle) => cycle.map(relative).join(' → ')), []);
    });

    test('export only what a module or a test imports', () => {
        const taken = new Map();
        const importers = [...graph.values()].map(({imports}) => imports);
        for (const file of scriptsUnder(path.join(REPO, 'tests/js'))) {
            importers.push(importsOf(file, parse(file)));
        }
        for (const {module, names} of importers.flat()) {
            taken.set(module, [...(taken.get(module) || []), ...names]);
        }
        const unused = [];
        for (const [file, {ast}] of graph) {
            const names = taken.get(file) || [];
            for (const name of exportsOf(ast)) {
                if (!names.includes('*') && !names.includes(name)) {
                    unused.push(`${relative(file)}: ${name}`);
                }
            }
        }
        assert.deepEqual(unused, []);
    });

    // A screen's mount function answers {dispose, unsavedChanges}: the shell disposes of the
    // screen it leaves and asks it first whether anything would be lost.
    test('mount screens that answer the screen contract', () => {
        const screens = [...graph.keys()].filter((file) => path.basename(file) === 'screen.js');
        assert.ok(screens.length >= 4, `screens found: ${screens.map(relative)}`);
        const faults = [];
        for (const file of screens) {
            const mounts = graph.get(file).ast.body
                .filter((node) => node.type === 'ExportNamedDeclaration' && node.declaration?.type === 'FunctionDeclaration')
                .map((node) => node.declaration)
                .filter((fn) => /^mount[A-Z]/.test(fn.id.name));
            if (mounts.length !== 1) {
                faults.push(`${relative(file)}: ${mounts.length} exported mount functions`);
                continue;
            }
            const answers = mounts[0].body.body.filter((node) => node.type === 'ReturnStatement');
            const keys = (answer) => (answer.argument?.type === 'ObjectExpression'
                ? answer.argument.properties.map((p) => p.key?.name).sort().join(',') : '(no object)');
            if (answers.length === 0) {
                faults.push(`${relative(file)}: ${mounts[0].id.name} answers nothing`);
            }
            for (const answer of answers) {
                if (keys(answer) !== 'dispose,unsavedChanges') {
                    faults.push(`${relative(file)}:${answer.loc.start.line}: answers {${keys(answer)}}`);
                }
            }
        }
        assert.deepEqual(faults, []);
    });
});

// The statement or member that holds a function, above which its paragraph stands.
function holderOf(fn, parents) {
    let holder = fn;
    for (let up = parents.get(holder); up; holder = up, up = parents.get(up)) {
        if (['Program', 'BlockStatement', 'ClassBody', 'ObjectExpression'].includes(up.type)) {
            return holder;
        }
    }
    return holder;
}

// Test cases and suites are named by their titles.
function isTestBody(fn, parents) {
    const call = parents.get(fn);
    return call?.type === 'CallExpression' && call.callee.type === 'Identifier' &&
        ['describe', 'test', 'it', 'before', 'after', 'beforeEach', 'afterEach'].includes(call.callee.name);
}

// The functions a classic script publishes: those its object of members, set on the window,
// names.
function publishedNames(ast) {
    const names = new Set();
    walk(ast, (node) => {
        if (node.type !== 'AssignmentExpression' || node.left.type !== 'MemberExpression') {
            return;
        }
        const members = node.right.type === 'CallExpression' ? node.right.arguments[0] : node.right;
        for (const property of members?.type === 'ObjectExpression' ? members.properties : []) {
            if (property.value?.type === 'Identifier') {
                names.add(property.value.name);
            }
        }
    });
    return names;
}

// Functions without a comment ending on the line above their statement or member.
function undocumentedFunctions(file) {
    const ast = parse(file);
    const parents = new Map();
    walk(ast, (node, parent) => parents.set(node, parent));
    const published = ast.sourceType === 'script' ? publishedNames(ast) : new Set();
    const commentEnds = new Set(ast.comments.map((comment) => comment.loc.end.line));
    const missing = [];
    walk(ast, (node) => {
        if (!/^(FunctionDeclaration|FunctionExpression|ArrowFunctionExpression)$/.test(node.type) ||
            isTestBody(node, parents)) {
            return;
        }
        const holder = holderOf(node, parents);
        const exported = /^Export/.test(parents.get(holder)?.type ?? '') || /^Export/.test(holder.type) ||
            (node.type === 'FunctionDeclaration' && published.has(node.id.name));
        const lines = node.loc.end.line - node.loc.start.line + 1;
        if (!exported && lines <= LONG_FUNCTION_LINES) {
            return;
        }
        const start = /^Export/.test(parents.get(holder)?.type ?? '') ? parents.get(holder) : holder;
        if (!commentEnds.has(start.loc.start.line - 1)) {
            missing.push(`${relative(file)}:${node.loc.start.line} (${lines} lines${exported ? ', exported' : ''})`);
        }
    });
    return missing;
}

describe('the page, the scripts sent into HiNotes, the fixture site and the tests', () => {
    test('say above each exported function and each long one what it is for', () => {
        const missing = DOCUMENTED_FOLDERS.flatMap((folder) => scriptsUnder(path.join(REPO, folder)))
            .flatMap(undocumentedFunctions);
        assert.deepEqual(missing, []);
    });
});
