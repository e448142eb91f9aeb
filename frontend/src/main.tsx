import { render } from 'preact';
import { App } from './App';
import { call } from './bridge';
import { buildTable, direction, pickLanguage, useTable } from './i18n';
import './style.css';

async function start(): Promise<void> {
  let code = pickLanguage(navigator.language);
  if (code !== 'en') {
    try {
      const map = await call<Record<string, unknown>>('Dictionary', code);
      useTable(buildTable(code, map && typeof map === 'object' ? map : {}));
    } catch {
      code = 'en';
    }
  }
  document.documentElement.lang = code;
  document.documentElement.dir = direction(code);
  document.title = 'Tazu Remote';
  render(<App />, document.getElementById('app')!);
}

void start();
