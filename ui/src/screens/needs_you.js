// One needs-you row: why the pick waits, the answer controls for its layout and the actions on it. The row's
// own state (typed text, choices, the command it runs) lives here and survives the pushes that list the
// same row again; the list keys each row by its identity.
import { Component } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { invoke } from '../ipc.js';
import { Spinner, focusInView, focusIsLost, requestAddPassword } from '../shared.js';
import { LIMITS, countText, tooLongLine } from '../logic/limits.js';
import {
  PRIMARY_LABELS,
  answerErrorLine,
  answerErrorOf,
  answerLength,
  answerValue,
  handoffLabel,
  primaryAction,
  rowIdentity,
  sameRow,
  tickedAfter,
} from '../logic/needs_you.js';

const label = (spinning, text) => (spinning ? html`<${Spinner} ink=${true} label=${text} />` : text);

// The pick whose "I'll do it myself" was pressed from the keyboard, until its row shows "Show it": kept outside
// the row, as the handed-off row the worker pushes can be a new one (it has no question any more).
let handOffFocus = null;

// Tells apart the rows' counters and error lines, which their answer boxes name as their descriptions.
let rowsDrawn = 0;

function AnswerControls({ row, draft, setDraft, ticked, setTicked, value, tooLong, describedBy, busy, running, send }) {
  const disabled = busy;
  const saveButton = html`<button
    type="button"
    class="ny-answer-save"
    disabled=${busy || value === null || tooLong}
    onClick=${() => send(value)}
  >
    ${label(running === 'answer', 'Save')}
  </button>`;
  switch (row.answer_layout) {
    case 'yes_no':
    case 'chips': {
      const choices =
        row.answer_layout === 'yes_no'
          ? [{ value: 'Yes', label: 'Yes' }, { value: 'No', label: 'No' }]
          : row.options;
      return choices.map(
        (option) => html`<button
          type="button"
          class="ny-open-button ny-answer-chip"
          dir="auto"
          disabled=${disabled}
          onClick=${() => {
            setDraft(option.value);
            send(answerValue(row.answer_layout, option.value));
          }}
        >
          ${label(running === 'answer' && draft === option.value, option.label)}
        </button>`,
      );
    }
    case 'select':
      return html`<select
          class="ny-answer-select"
          aria-label=${row.question_text ?? 'Answer'}
          disabled=${disabled}
          value=${draft}
          onChange=${(event) => setDraft(event.currentTarget.value)}
        >
          <option value="" disabled>Pick one</option>
          ${row.options.map((option) => html`<option value=${option.value}>${option.label}</option>`)}
        </select>
        ${saveButton}`;
    case 'multi':
      return html`<div class="ny-answer-checkboxes">
          ${row.options.map(
            (option) => html`<label class="ny-answer-checkbox-label">
              <input
                type="checkbox"
                disabled=${disabled}
                checked=${ticked.includes(option.value)}
                onChange=${(event) => setTicked((now) => tickedAfter(now, option.value, event.currentTarget.checked))}
              />
              ${option.label}
            </label>`,
          )}
        </div>
        ${saveButton}`;
    case 'date':
      return html`<input
          type="date"
          class="ny-answer-input"
          aria-label=${row.question_text ?? 'Answer'}
          disabled=${disabled}
          value=${draft}
          onInput=${(event) => setDraft(event.currentTarget.value)}
        />
        ${saveButton}`;
    default:
      return html`<input
          type="text"
          class="ny-answer-input"
          placeholder="Type your answer"
          aria-label=${row.question_text ?? 'Answer'}
          inputmode=${row.kind === 'number' ? 'decimal' : 'text'}
          disabled=${disabled}
          value=${draft}
          aria-invalid=${tooLong ? 'true' : undefined}
          aria-describedby=${describedBy}
          onInput=${(event) => setDraft(event.currentTarget.value)}
          onKeyDown=${(event) => {
            if (event.key === 'Enter' && !busy && value !== null && !tooLong) send(value);
          }}
        />
        ${saveButton}`;
  }
}

function NeedsYouRowView({ row, offline }) {
  const [running, setRunning] = useState('none');
  const [fading, setFading] = useState(false);
  const [answerStatus, setAnswerStatus] = useState('idle');
  const [answerError, setAnswerError] = useState(null);
  const [draft, setDraft] = useState('');
  const [ticked, setTicked] = useState([]);
  const [windowClosed, setWindowClosed] = useState(false);

  // Replies that come after the row has left the list are dropped.
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
  }, []);
  // The row's controls go disabled while a call runs: the row itself holds the focus meanwhile, and gives it
  // back to the control that had it when the row is usable again.
  const rowRef = useRef(null);
  const focusBack = useRef(null);
  // A call in flight; a second press does nothing until it ends.
  const runningNow = useRef('none');
  const run = (action) => {
    if (runningNow.current !== 'none') return false;
    runningNow.current = action;
    const active = document.activeElement;
    if (rowRef.current && active !== rowRef.current && rowRef.current.contains(active)) {
      focusBack.current = active;
      rowRef.current.focus({ preventScroll: true });
    }
    setRunning(action);
    return true;
  };
  const finish = () => {
    if (!alive.current) return;
    runningNow.current = 'none';
    setRunning('none');
  };

  useLayoutEffect(() => {
    if (running !== 'none') return;
    const control = focusBack.current;
    focusBack.current = null;
    if (control?.isConnected && !control.disabled && document.activeElement === rowRef.current) focusInView(control);
  }, [running]);

  // A row that leaves the list with the focus in it (answered, skipped, settled elsewhere) hands the focus to
  // the next row, else the one before it, else the Needs you tab: checked once the list is drawn again, and
  // only where nothing else took the focus (a sheet that replaced the list).
  useLayoutEffect(
    () => () => {
      const element = rowRef.current;
      if (!element?.parentElement || !element.contains(document.activeElement)) return;
      const rows = [...element.parentElement.children];
      const at = rows.indexOf(element);
      const order = [...rows.slice(at + 1), ...rows.slice(0, at).reverse()];
      queueMicrotask(() => {
        if (!focusIsLost()) return;
        const next = order.find((row) => row.isConnected && row.classList.contains('needs-you-row'));
        focusInView(next ?? document.getElementById('tab-needs_you'));
      });
    },
    [],
  );

  // The hand-off the person asked for has happened: the row is usable again.
  useEffect(() => {
    if (row.handed_off && runningNow.current === 'handoff') finish();
  }, [row.handed_off]);

  // After a hand-off asked for from the keyboard the focus goes to the row's "Show it" once it shows, the row
  // holding it until then; unless the person has taken it elsewhere meanwhile.
  useLayoutEffect(() => {
    const element = rowRef.current;
    if (handOffFocus !== row.pick_id || !row.handed_off || !element) return;
    if (!focusIsLost() && !element.contains(document.activeElement)) {
      handOffFocus = null;
      return;
    }
    // A handed-off row's only action is its "Show it".
    const showIt = element.querySelector('.ny-actions .ny-open-button');
    if (showIt) {
      handOffFocus = null;
      focusInView(showIt);
    } else if (document.activeElement !== element) {
      focusInView(element);
    }
  }, [row.handed_off, row.show_it]);

  const busy = running !== 'none';
  const layout = row.answer_layout;
  const value = answerValue(layout, layout === 'multi' ? ticked : draft);
  // A typed answer shows how much of the limit it holds, and one over it says so before Save.
  const typed = answerLength(layout, draft);
  const tooLong = typed?.over === true;
  const ids = useRef(null);
  if (ids.current === null) {
    rowsDrawn += 1;
    ids.current = { count: `ny-count-${rowsDrawn}`, line: `ny-line-${rowsDrawn}` };
  }

  const send = (answer) => {
    if (answer === null || !run('answer')) return;
    setAnswerStatus('saving');
    setAnswerError(null);
    const args = { pickId: row.pick_id, value: answer };
    if (row.question_id !== null) args.questionId = row.question_id;
    invoke('answer_parked_question', args).then(
      () => {
        // Stays disabled until the push that drops the row.
        if (alive.current) setFading(true);
      },
      (rejection) => {
        if (!alive.current) return;
        setAnswerError(answerErrorOf(rejection));
        setAnswerStatus('error');
        finish();
      },
    );
  };

  const showIt = () => {
    if (!run('show_it')) return;
    setWindowClosed(false);
    // A failure goes on to the crash card; the row is usable again either way.
    invoke('focus_handoff', { pickId: row.pick_id })
      .then((found) => {
        if (alive.current && found === false) setWindowClosed(true);
      })
      .finally(finish);
  };
  const addResume = () => {
    if (!run('add_resume')) return;
    // The resume kit shows the worker's error line; the row only becomes usable again.
    invoke('add_resume_via_dialog').then(finish, finish);
  };
  const handOff = () => {
    const focusHere = rowRef.current?.contains(document.activeElement) === true;
    if (!run('handoff')) return;
    if (focusHere) handOffFocus = row.pick_id;
    invoke('hand_off_pick', { pickId: row.pick_id }).then(finish, () => {
      if (handOffFocus === row.pick_id) handOffFocus = null;
      finish();
    });
  };
  const skip = () => {
    if (!run('skip')) return;
    invoke('skip_pick', { pickId: row.pick_id }).then(() => {
      if (alive.current) setFading(true);
    }, finish);
  };

  const primary = primaryAction({ offline, row });
  let primaryControl;
  if (primary === 'offline') primaryControl = html`<span class="ny-offline-line">No connection right now.</span>`;
  else if (primary === 'add_password') {
    primaryControl = html`<button
      type="button"
      class="ny-open-button"
      disabled=${busy}
      data-focus-key=${`add-password:${rowIdentity(row)}`}
      onClick=${() => requestAddPassword(row.portal_host)}
    >
      ${PRIMARY_LABELS.add_password}
    </button>`;
  } else if (primary === 'add_resume') {
    primaryControl = html`<button type="button" class="ny-open-button" disabled=${busy} onClick=${addResume}>
      ${label(running === 'add_resume', PRIMARY_LABELS.add_resume)}
    </button>`;
  } else {
    primaryControl = html`<button type="button" class="ny-open-button" disabled=${busy} onClick=${handOff}>
      ${label(running === 'handoff', handoffLabel(layout))}
    </button>`;
  }

  const answerable = layout !== 'none';
  const hasQuestion = typeof row.question_text === 'string' && row.question_text !== '';
  return html`<div
    class=${fading ? 'needs-you-row needs-you-row--fading' : 'needs-you-row'}
    data-pick=${row.pick_id}
    tabindex="-1"
    role="group"
    aria-label=${`${row.role}, ${row.company}`}
    ref=${rowRef}
  >
    <div class="ny-row-top">
      <span class="ny-role">${row.role}</span>
      <span class="ny-company">${row.company}</span>
    </div>
    <p class="ny-reason">${row.reason_text}</p>
    ${row.handed_off &&
    typeof row.original_reason_text === 'string' &&
    row.original_reason_text !== '' &&
    html`<p class="ny-original-reason">${row.original_reason_text}</p>`}
    ${hasQuestion &&
    !row.handed_off &&
    html`<div class=${answerable ? 'ny-question ny-question--answerable' : 'ny-question'}>
      <span class=${answerable ? 'ny-question-text ny-question-text--wrap' : 'ny-question-text'}>${row.question_text}</span>
      ${typeof row.kind_chip === 'string' && row.kind_chip !== '' && html`<span class="ny-kind-chip">${row.kind_chip}</span>`}
    </div>`}
    ${!row.handed_off &&
    !offline &&
    answerable &&
    html`<div class="ny-answer">
      <div class="ny-answer-row">
        <${AnswerControls}
          row=${row}
          draft=${draft}
          setDraft=${setDraft}
          ticked=${ticked}
          setTicked=${setTicked}
          value=${value}
          tooLong=${tooLong}
          describedBy=${typed === null ? undefined : `${ids.current.count} ${ids.current.line}`}
          busy=${busy}
          running=${running}
          send=${send}
        />
      </div>
      <div class="ny-answer-foot">
        ${answerStatus === 'error' || tooLong
          ? html`<p class="ny-answer-error" id=${ids.current.line} role="alert">
              ${tooLong ? tooLongLine('An answer', LIMITS.answer) : answerErrorLine(answerError, layout)}
            </p>`
          : html`<p class="ny-answer-note" id=${ids.current.line}>We’ll remember this. You won’t be asked again.</p>`}
        ${typed !== null &&
        html`<span class=${tooLong ? 'field-count field-count--over' : 'field-count'} id=${ids.current.count}>
          ${countText(typed.length, LIMITS.answer)}
        </span>`}
      </div>
    </div>`}
    ${row.handed_off &&
    row.show_it &&
    html`<div class="ny-actions">
      <button type="button" class="ny-open-button" disabled=${busy} onClick=${showIt}>
        ${label(running === 'show_it', 'Show it')}
      </button>
      ${windowClosed && html`<span class="ny-offline-line">That window is closed.</span>`}
    </div>`}
    ${!row.handed_off &&
    html`<div class="ny-actions">
      ${primaryControl}
      <button type="button" class="ny-skip-button" disabled=${busy} onClick=${skip}>${label(running === 'skip', 'Skip')}</button>
      <span class="ny-parked-ago">${row.parked_ago}</span>
    </div>`}
  </div>`;
}

// The worker pushes its whole state every second, mostly unchanged: a row redraws only when its own record or
// the offline flag changed, so a long list stays quick to update.
export class NeedsYouItem extends Component {
  shouldComponentUpdate(next) {
    return next.offline !== this.props.offline || !sameRow(next.row, this.props.row);
  }

  render({ row, offline }) {
    return html`<${NeedsYouRowView} row=${row} offline=${offline} />`;
  }
}
