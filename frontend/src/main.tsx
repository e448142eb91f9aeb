import { render } from 'preact';
import './style.css';

function Frame() {
  return <main><h1>Tazu Remote</h1></main>;
}

render(<Frame />, document.getElementById('app')!);
