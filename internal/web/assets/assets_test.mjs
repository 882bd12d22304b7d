// What the panel's Content-Security-Policy and token substitution demand of the files themselves: no inline
// script or style, no style attributes, no HTML text put into the page, and the token placeholder only in
// its meta element. The browser tests show the same from the outside; these say which file broke the rule.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const page = readFileSync(join(here, "index.html"), "utf8");
const script = readFileSync(join(here, "app.js"), "utf8");
const sheet = readFileSync(join(here, "style.css"), "utf8");

test("the token placeholder appears once, as the content of its meta element", () => {
  assert.equal(page.split("__TOKEN__").length - 1, 1);
  assert.match(page, /<meta name="corvellan-token" content="__TOKEN__">/);
  assert.ok(!script.includes("__TOKEN__") && !sheet.includes("__TOKEN__"));
});

test("the page has no inline script, inline style, style attribute or inline event handler", () => {
  for (const tag of page.match(/<script\b[^>]*>/g)) assert.match(tag, /\bsrc="\/[a-z]+\.js"/, tag);
  assert.deepEqual(page.match(/<script\b[^>]*>[^<]+<\/script>/g), null);
  assert.deepEqual(page.match(/<style\b/g), null);
  assert.deepEqual(page.match(/\sstyle=/g), null);
  assert.deepEqual(page.match(/\son[a-z]+=/g), null);
  assert.deepEqual(page.match(/javascript:/gi), null);
});

test("the page loads the diagnostics script before its own, both deferred", () => {
  const scripts = page.match(/<script\b[^>]*>/g);
  assert.deepEqual(scripts, ['<script src="/diagnostics.js" defer>', '<script src="/app.js" defer>']);
  assert.match(page, /<link rel="stylesheet" href="\/style.css">/);
});

test("the script changes the page without HTML text, styles or code from strings", () => {
  for (const pattern of [/innerHTML/, /outerHTML/, /insertAdjacentHTML/, /document\.write/, /\.style\b/,
    /setAttribute\(\s*["']style/, /\beval\(/, /new Function/, /setTimeout\(\s*["'`]/, /setInterval\(\s*["'`]/]) {
    assert.doesNotMatch(script, pattern);
  }
});

test("every element the script looks up exists in the page, once", () => {
  const ids = new Set([...script.matchAll(/(?:\$|setText|setHidden|setClass|setClassName)\("([A-Za-z]+)"/g)]
    .map((m) => m[1]));
  for (const id of ids) {
    assert.equal(page.split(`id="${id}"`).length - 1, 1, id);
  }
  assert.ok(ids.size > 40);
});

test("the style sheet imports nothing from elsewhere", () => {
  assert.doesNotMatch(sheet, /@import|url\(\s*["']?(https?:)?\/\//);
});
