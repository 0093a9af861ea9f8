// Page objects of the end-to-end suite: what a test does on a screen of the
// real program, said once. The locators of a screen live in its object, so a
// changed view is mended in one place. The chat panel and the conversation
// sidebar have theirs in chat.mjs.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { By, Key } from 'selenium-webdriver';
import { waitUntil } from './app.mjs';
import { xdo } from './desktop.mjs';

/** An element whose own text is exactly `text` (white space normalised). */
export const xpText = (text) => By.xpath(`//*[normalize-space(text())=${JSON.stringify(text)}]`);

export const present = async (d, locator) => (await d.findElements(locator)).length > 0;

/** Presses keys together, as a user does: modifiers down, the last key, modifiers up. */
export async function chord(d, ...keys) {
  const a = d.actions();
  for (const k of keys.slice(0, -1)) a.keyDown(k);
  a.sendKeys(keys[keys.length - 1]);
  for (const k of keys.slice(0, -1).reverse()) a.keyUp(k);
  await a.perform();
}

// --- sign-in screen -------------------------------------------------------------

const PASSWORD_FIELD = By.css('input[placeholder="Password"]');

export class SignInScreen {
  constructor(driver) {
    this.d = driver;
  }

  isShown() {
    return present(this.d, PASSWORD_FIELD);
  }

  async waitUntilShown() {
    await waitUntil(() => this.isShown(), { what: 'the sign-in screen' });
  }

  /** Replaces the text of the field that `css` finds. */
  async type(css, text) {
    const el = await this.d.findElement(By.css(css));
    await el.clear();
    await el.sendKeys(text);
  }

  async signInWithPassword(email, password) {
    await this.waitUntilShown();
    await this.type('input[type="email"]', email);
    await this.type('input[placeholder="Password"]', password);
    await this.d.findElement(xpText('Sign in with password')).click();
  }

  /** The first error line, once one shows. */
  errorLine() {
    return waitUntil(
      async () => {
        const els = await this.d.findElements(By.css('p.text-red-400'));
        return els.length ? els[0].getText() : null;
      },
      { what: 'an error line' },
    );
  }
}

// --- workbench -------------------------------------------------------------------

// The page's own keys of the projects it keeps.
export const RECENT_PROJECTS_KEY = 'vexal_recent_projects';
export const ACTIVE_ROOT_KEY = 'vexal_active_root_path';

/**
 * The page's local storage as the web view has written it to disk under the
 * data folder (`dirs` of the app): key to value; empty while nothing is
 * written. The web view writes it some time after the page sets a key. Needs
 * sqlite3.
 */
export function pageStorageOnDisk(dirs) {
  const folder = path.join(dirs.XDG_DATA_HOME, 'vexal-ide', 'localstorage');
  const items = {};
  for (const name of fs.existsSync(folder) ? fs.readdirSync(folder) : []) {
    if (!name.endsWith('.localstorage')) continue;
    const out = execFileSync(
      'sqlite3',
      ['-readonly', '-json', path.join(folder, name), 'SELECT key, hex(value) AS value FROM ItemTable'],
      { encoding: 'utf8' },
    ).trim();
    // The values are UTF-16 text.
    for (const { key, value } of out ? JSON.parse(out) : []) items[key] = Buffer.from(value, 'hex').toString('utf16le');
  }
  return items;
}

/**
 * A signed-in session in the native store and the page's stored projects, as
 * the page writes them; the page shows them once reloaded or started again.
 */
export async function storeSessionAndProjects(app, { token, email, recents, activeRoot }) {
  const answer = await app.invoke('write_ide_session', { token, user: { email, plan: 'pro' } });
  if (!answer.ok) throw new Error(`write_ide_session: ${JSON.stringify(answer)}`);
  await app.driver.executeScript(
    `localStorage.setItem(arguments[0], arguments[1]); localStorage.setItem(arguments[2], arguments[3]);`,
    RECENT_PROJECTS_KEY,
    JSON.stringify(recents),
    ACTIVE_ROOT_KEY,
    activeRoot,
  );
}

const MENUBAR = By.css('[role="menubar"]');
const PALETTE_INPUT = By.css('[role="dialog"][aria-label="Quick open"] input');

/** The workbench of a started app (the app, for its error output). */
export class Workbench {
  constructor(app) {
    this.app = app;
    this.d = app.driver;
  }

  isShown() {
    return present(this.d, MENUBAR);
  }

  async waitUntilShown() {
    await waitUntil(() => this.isShown(), {
      timeout: 60000,
      what: `the workbench (stderr: ${this.app.stderr().slice(-2000)})`,
    });
  }

  menu(label) {
    return this.d.findElement(
      By.xpath(`//*[@role="menubar"]//*[@role="menuitem"][normalize-space(.)=${JSON.stringify(label)}]`),
    );
  }

  /** Opens a menu of the title bar by its label and chooses an item by its text. */
  async chooseMenuItem(menu, item) {
    await this.menu(menu).click();
    await this.d.findElement(xpText(item)).click();
  }

  /** The rows of the Skills menu ("name", or "name Active" for an enabled skill); the menu is closed again after. */
  async skillsMenuRows() {
    const MENU = By.css('[role="menu"]');
    await this.menu('Skills').click();
    await waitUntil(() => present(this.d, MENU), { what: 'the Skills menu' });
    const rows = await this.d.executeScript(
      `return [...document.querySelector('[role="menu"]').children]
         .filter((r) => r.tagName === 'DIV' && r.querySelector('span'))
         .map((r) => [...r.querySelectorAll('span')].map((s) => s.textContent).join(' '));`,
    );
    // A second press closes it (Escape would close the settings below as well).
    await this.menu('Skills').click();
    await waitUntil(async () => !(await present(this.d, MENU)), { what: 'the Skills menu to close' });
    return rows;
  }

  /**
   * Waits until the Skills menu, opened afresh for each look (it reads the
   * skills as it opens), lists `expected`; fails with the rows it listed last.
   */
  async waitForSkillsMenuRows(expected) {
    let shown;
    try {
      await waitUntil(
        async () => {
          shown = await this.skillsMenuRows();
          return isDeepStrictEqual(shown, expected);
        },
        { what: `the Skills menu to list ${JSON.stringify(expected)}` },
      );
    } catch (err) {
      throw new Error(`${err.message}; it lists ${JSON.stringify(shown)}`);
    }
  }

  /** The sidebar is shown when the editor area (or the chat, without tabs) does not start at the window's left edge. */
  sidebarShown() {
    return this.d.executeScript(`const el = document.querySelector('[data-testid="editor-area"]') || document.querySelector('[data-testid="chat-column"]');
      return el.getBoundingClientRect().left > 0;`);
  }

  // Texts of elements that truncate with an ellipsis are read from the page:
  // the driver's visible text of them is empty.
  projectLabel() {
    return this.d.executeScript(`return document.querySelector('[data-testid="project-label"]')?.textContent ?? null;`);
  }

  /** The rows the palette lists now (relative paths), once indexing is done. */
  async paletteRows() {
    await waitUntil(async () => !(await present(this.d, xpText('Indexing project files…'))), { what: 'indexing' });
    return this.d.executeScript(
      `return [...document.querySelectorAll('[role="dialog"][aria-label="Quick open"] [role="option"]')]
         .map((row) => row.lastElementChild.textContent.trim());`,
    );
  }

  /** Ctrl+P, the query, the expected rows, Enter: the file opens. */
  async openWithPalette(query, expectRows) {
    const d = this.d;
    await chord(d, Key.CONTROL, 'p');
    await waitUntil(() => present(d, PALETTE_INPUT), { what: 'the quick-open palette' });
    await waitUntil(async () => (await d.switchTo().activeElement().getAttribute('placeholder')) !== null, {
      what: 'the palette input to take focus',
    });
    await d.switchTo().activeElement().sendKeys(query);
    await waitUntil(async () => JSON.stringify(await this.paletteRows()) === JSON.stringify(expectRows), {
      what: `the rows for "${query}" to be ${expectRows}`,
    });
    await d.switchTo().activeElement().sendKeys(Key.ENTER);
    await waitUntil(async () => !(await present(d, PALETTE_INPUT)), { what: 'the palette to close' });
  }

  tabLabels() {
    return this.d.executeScript(
      `return [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent.trim());`,
    );
  }

  /** What Monaco holds for the file: its language and text. */
  editorModel(file) {
    return this.d.executeScript(
      `const m = (window.monaco?.editor.getModels() || []).find((m) => m.uri.path === arguments[0]);
       return m ? { language: m.getLanguageId(), text: m.getValue() } : null;`,
      file,
    );
  }

  /** The file's model, once its editor is shown and takes Ctrl+S and edits. */
  waitForEditor(file) {
    return waitUntil(
      async () =>
        (await this.d.executeScript(
          `return (window.monaco?.editor.getEditors() || []).some(
             (e) => e.getModel()?.uri.path === arguments[0] && e.getContainerDomNode().dataset.editorReady === 'true');`,
          file,
        ))
          ? this.editorModel(file)
          : null,
      { timeout: 60000, what: `the editor for ${file}` },
    );
  }

  // The focus goes into the active editor (the one the pane marked ready; the
  // warm-up's, out of sight, may live a moment beside it). (The driver refuses clicks on the
  // editor's text layer as not interactable, so the editor is asked to focus.)
  async focusEditor() {
    await waitUntil(
      () =>
        this.d.executeScript(`const e = (window.monaco?.editor.getEditors() || []).find(
           (e) => e.getContainerDomNode().dataset.editorReady === 'true');
         if (!e) return false;
         e.focus();
         return e.hasTextFocus();`),
      { what: 'the editor to take the focus' },
    );
  }

  /** Types at the end of the active editor's text, as a user would. */
  async typeAtEnd(text) {
    await this.focusEditor();
    await chord(this.d, Key.CONTROL, Key.END);
    await this.d.actions().sendKeys(text).perform();
  }
}

// --- settings --------------------------------------------------------------------

const SETTINGS_DIALOG = By.css('[role="dialog"][aria-label="Settings"]');

export class SettingsView {
  constructor(driver) {
    this.d = driver;
  }

  isShown() {
    return present(this.d, SETTINGS_DIALOG);
  }

  async waitUntilShown() {
    await waitUntil(() => this.isShown(), { what: 'the settings dialog' });
  }

  /** Vexal › Preferences / Settings from the title bar. */
  async openFromMenu() {
    await this.d.findElement(By.xpath(`//*[@role="menubar"]//*[@role="menuitem"][normalize-space(.)="Vexal"]`)).click();
    await this.d.findElement(xpText('Preferences / Settings')).click();
    await this.waitUntilShown();
  }

  /** Opens the settings from the menu on the tab with this label. */
  async openOn(label) {
    await this.openFromMenu();
    await this.chooseTab(label);
  }

  async chooseTab(label) {
    await this.d
      .findElement(By.xpath(`//*[@role="dialog"]//button[normalize-space(.)=${JSON.stringify(label)}]`))
      .click();
  }

  /**
   * Opens the view through `open` and gives the label of the tab it showed when it first
   * appeared: an observer notes it at the end of the task that drew the view, before the
   * window could paint it and before any later task could change it.
   */
  async firstTabWhenOpened(open) {
    await this.d.executeScript(`
      window.__vexalFirstSettingsTab = null;
      const observer = new MutationObserver(() => {
        const tab = document.querySelector('[role="dialog"][aria-label="Settings"] [aria-current="page"]');
        if (!tab) return;
        window.__vexalFirstSettingsTab = tab.textContent;
        observer.disconnect();
      });
      observer.observe(document.body, { childList: true, subtree: true });`);
    await open();
    return waitUntil(() => this.d.executeScript('return window.__vexalFirstSettingsTab;'), {
      what: 'the settings dialog to be drawn',
    });
  }

  /** The label of the tab shown now. */
  currentTab() {
    return this.d.findElement(By.css('[role="dialog"][aria-label="Settings"] [aria-current="page"]')).getText();
  }

  /** Back to editor, and the view is gone. */
  async close() {
    await this.d.findElement(xpText('Back to editor')).click();
    await waitUntil(async () => !(await this.isShown()), { what: 'the settings to close' });
  }
}

// --- the native folder picker ----------------------------------------------------

/** The program's native "Open Folder" dialog, answered through the X pointer and keyboard (xdotool). */
export class FolderPicker {
  /** Waits for the dialog to show and gives it. */
  static async find() {
    const id = await waitUntil(
      () => {
        try {
          return xdo('search', '--onlyvisible', '--name', '^Open Folder$').trim().split('\n')[0];
        } catch {
          return null;
        }
      },
      { what: 'the folder picker' },
    );
    return new FolderPicker(id);
  }

  constructor(id) {
    this.id = id;
  }

  /** Types the folder's path into the dialog and presses Open. */
  async choose(folder) {
    xdo('windowactivate', '--sync', this.id);
    // The dialog's own widgets cannot be seen from here: the keys are paced
    // as a person types them, so none is lost while the dialog settles.
    await pause(800);
    // "/" opens the picker's location entry; the rest of the path goes into it.
    xdo('type', '--delay', 20, '/');
    await pause(700);
    xdo('type', '--delay', 20, folder.slice(1));
    await pause(700);
    xdo('key', '--clearmodifiers', 'alt+o');
  }

  cancel() {
    xdo('windowactivate', '--sync', this.id);
    xdo('key', 'Escape');
  }
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
