// Page objects of the settings' MCP Tools and Skills & Rules tabs: what a test
// does there, said once.
import { By, Key } from 'selenium-webdriver';
import { waitUntil } from './app.mjs';
import { present } from './pages.mjs';

const quoted = (s) => JSON.stringify(s);

// --- MCP Tools --------------------------------------------------------------------

const SERVERS_LOADING = By.css('[role="status"][aria-label="Loading servers"]');
const serverRow = (name) =>
  By.xpath(`//*[@data-testid="mcp-server-row"][.//span[normalize-space(text())=${quoted(name)}]]`);

export class McpToolsTab {
  constructor(driver) {
    this.d = driver;
  }

  async waitUntilShown() {
    await waitUntil(() => present(this.d, By.xpath('//h2[normalize-space(.)="MCP Tools & Integrations"]')), {
      what: 'the MCP Tools tab',
    });
  }

  input(placeholder) {
    return this.d.findElement(By.css(`input[placeholder=${quoted(placeholder)}]`));
  }

  async fieldValue(placeholder) {
    return (await this.input(placeholder)).getAttribute('value');
  }

  /** Selects the field's text and types over it, as a user does. */
  async replace(placeholder, text) {
    const el = await this.input(placeholder);
    await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    if (text) await el.sendKeys(text);
  }

  /** The names of the installed servers, once the list has loaded. */
  async serverNames() {
    await waitUntil(async () => !(await present(this.d, SERVERS_LOADING)), { what: 'the server list to load' });
    return this.d.executeScript(
      `return [...document.querySelectorAll('[data-testid="mcp-server-row"]')].map((r) => r.querySelector('span').textContent);`,
    );
  }

  /** Fills "Add Custom Server" for a command with its arguments and presses "Add server". */
  async addCustomServer({ name, command, args }) {
    await this.replace('Name (e.g. Custom Database)', name);
    await this.d.findElement(By.xpath('//button[normalize-space(.)="Command (stdio)"]')).click();
    await this.replace('npx', command);
    await this.replace('-y @some/mcp-server arg1 arg2', args);
    await this.d.findElement(By.xpath('//button[normalize-space(.)="Add server"]')).click();
  }

  /** Waits for the row of `name` with its chip reading `chip` ("Active" or "Disabled"). */
  async waitForServer(name, chip) {
    await waitUntil(
      // Read in one step from the page: the list re-renders while it reloads.
      () =>
        this.d.executeScript(
          `return [...document.querySelectorAll('[data-testid="mcp-server-row"]')].some((r) =>
             r.querySelector('span').textContent === arguments[0] && r.querySelectorAll('span')[1].textContent === arguments[1]);`,
          name,
          chip,
        ),
      { what: `the server ${name} listed as ${chip}`, timeout: 30000 },
    );
  }

  /** Presses the row's power button, titled "Disable server" or "Enable server". */
  async switchServer(name, title) {
    await this.d
      .findElement(serverRow(name))
      .findElement(By.css(`button[title=${quoted(title)}]`))
      .click();
  }

  /** Scrolls the row of `name` into the middle of the view. */
  async showServer(name) {
    await this.d.executeScript(
      "arguments[0].scrollIntoView({ block: 'center' });",
      await this.d.findElement(serverRow(name)),
    );
  }

  async removeServer(name) {
    await this.d.findElement(serverRow(name)).findElement(By.css('button[title="Remove server"]')).click();
  }

  /** Why the bridge could not start the server, as its row says, or null. */
  async serverFailure(name) {
    const alerts = await this.d.findElement(serverRow(name)).findElements(By.css('[role="alert"]'));
    // Read from the page: the driver's visible text of a clamped line is empty.
    return alerts.length ? this.d.executeScript('return arguments[0].textContent;', alerts[0]) : null;
  }
}

// --- Skills & Rules ---------------------------------------------------------------

const SKILL_OVERLAY = By.xpath('//*[@role="dialog" and @aria-modal="true"]');
const ENABLED_CHIP = By.css('[data-testid="skills-enabled-chip"]');
const skillCard = (name) =>
  By.xpath(`//*[@data-testid="skill-card"][.//span[normalize-space(text())=${quoted(name)}]]`);

export class SkillsTab {
  constructor(driver) {
    this.d = driver;
  }

  async waitUntilShown() {
    await waitUntil(() => present(this.d, ENABLED_CHIP), { what: 'the Skills & Rules tab' });
  }

  field() {
    return this.d.findElement(By.css('input[aria-label="Skill address"]'));
  }

  enabledChip() {
    return this.d.findElement(ENABLED_CHIP).getText();
  }

  cardNames() {
    return this.d.executeScript(
      `return [...document.querySelectorAll('[data-testid="skill-card"]')].map((c) => c.querySelector('span').textContent);`,
    );
  }

  /** The text of a card's source link. */
  async linkText(name) {
    // Read from the page: the driver's visible text of a truncated element is empty.
    const link = await this.d.findElement(skillCard(name)).findElement(By.css('a'));
    return this.d.executeScript('return arguments[0].textContent;', link);
  }

  /** The message under the address field (a failed install), or null. */
  installError() {
    return this.d.executeScript(
      `const box = document.querySelector('input[aria-label="Skill address"]').closest('div.rounded-xl');
       return box.querySelector('[role="alert"]')?.textContent ?? null;`,
    );
  }

  /** What a card says about its skill not switching on, or null. */
  async cardAlert(name) {
    const found = await this.d.findElement(skillCard(name)).findElements(By.css('[role="alert"]'));
    return found.length ? found[0].getText() : null;
  }

  /** The card's switch text ("Active" or "Disabled"). */
  switchText(name) {
    return this.d.findElement(skillCard(name)).findElement(By.css('button[aria-pressed]')).getText();
  }

  /** Presses the card's switch ("Active" or "Disabled"). */
  async toggle(name) {
    await this.d.findElement(skillCard(name)).findElement(By.css('button[aria-pressed]')).click();
  }

  async uninstall(name) {
    await this.d.findElement(skillCard(name)).findElement(By.css('button[title="Uninstall Skill"]')).click();
  }

  async openRules(name) {
    await this.d
      .findElement(skillCard(name))
      .findElement(By.css('button[title="View Skill Instructions & Rules"]'))
      .click();
    await waitUntil(() => this.overlayShown(), { what: 'the skill overlay' });
  }

  overlayShown() {
    return present(this.d, SKILL_OVERLAY);
  }

  overlayText() {
    return this.d.findElement(SKILL_OVERLAY).getText();
  }

  overlayPrompt() {
    return this.d.executeScript(`return document.querySelector('[data-testid="skill-prompt"]')?.textContent ?? null;`);
  }

  overlayButton(text) {
    return this.d.findElement(SKILL_OVERLAY).findElement(By.xpath(`.//button[normalize-space(.)=${quoted(text)}]`));
  }
}
