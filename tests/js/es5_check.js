#!/usr/bin/env node
// Parses every inline <script> of the given HTML files as ES5, the most the loading page may use
// (the oldest renderer the window can fall back to drops a whole script on newer syntax).
// Besides syntax it refuses the few newer globals that parse fine but do not exist there, and
// external scripts, which the page may not load. Exit status 0 when every file passes, 1 otherwise.
'use strict';

const fs = require('fs');
const path = require('path');
const acorn = require('acorn');

// Globals that ES5 syntax can reach but the old engine lacks.
const FORBIDDEN_GLOBALS = new Set(['fetch', 'Promise', 'Symbol', 'Proxy', 'Reflect', 'WeakMap', 'globalThis']);

function inlineScripts(html) {
  const scripts = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  let m;
  while ((m = re.exec(html)) !== null) {
    const line = html.slice(0, m.index).split('\n').length;
    scripts.push({ attrs: m[1], code: m[2], line });
  }
  return scripts;
}

// Walks every node of the tree without a dependency on acorn-walk.
function walk(node, visit, parent) {
  if (!node || typeof node.type !== 'string') return;
  visit(node, parent);
  for (const key of Object.keys(node)) {
    const v = node[key];
    if (Array.isArray(v)) v.forEach((n) => walk(n, visit, node));
    else if (v && typeof v === 'object' && typeof v.type === 'string') walk(v, visit, node);
  }
}

// An identifier that names a property (o.fetch, { fetch: 1 }) is no reference to a global.
function isPropertyName(node, parent) {
  if (!parent) return false;
  if (parent.type === 'MemberExpression') return !parent.computed && parent.property === node;
  if (parent.type === 'Property') return parent.key === node;
  return false;
}

function checkFile(file) {
  const problems = [];
  const html = fs.readFileSync(file, 'utf8');
  const scripts = inlineScripts(html);
  if (scripts.length === 0) problems.push('no inline <script> found');
  for (const s of scripts) {
    if (/\bsrc\s*=/i.test(s.attrs)) {
      problems.push(`line ${s.line}: external script (${s.attrs.trim()})`);
      continue;
    }
    let ast;
    try {
      ast = acorn.parse(s.code, { ecmaVersion: 5, sourceType: 'script', locations: true });
    } catch (err) {
      const at = err.loc ? s.line + err.loc.line - 1 : s.line;
      problems.push(`line ${at}: not ES5: ${err.message}`);
      continue;
    }
    walk(ast, (node, parent) => {
      const isGlobalRef = node.type === 'Identifier' && FORBIDDEN_GLOBALS.has(node.name) &&
        !isPropertyName(node, parent);
      const isMember = node.type === 'MemberExpression' && !node.computed &&
        node.object.type === 'Identifier' && node.object.name === 'window' &&
        FORBIDDEN_GLOBALS.has(node.property.name);
      if (isGlobalRef || isMember) {
        const name = isGlobalRef ? node.name : 'window.' + node.property.name;
        problems.push(`line ${s.line + node.loc.start.line - 1}: uses ${name}, missing in ES5 engines`);
      }
    });
  }
  return problems;
}

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error('usage: es5_check.js FILE.html...');
  process.exit(2);
}
let failed = false;
for (const file of files) {
  const problems = checkFile(file);
  if (problems.length) {
    failed = true;
    for (const p of problems) console.log(`${path.basename(file)}: ${p}`);
  } else {
    console.log(`${path.basename(file)}: ES5 ok`);
  }
}
process.exit(failed ? 1 : 0);
