// The rules of the settings blocks and the password sheets.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  avatarLetter,
  canSave,
  failView,
  failureAfterEdit,
  fieldSizes,
  hidesInText,
  hostDisplayName,
  initialFocus,
  paceStop,
  passwordRowValue,
  relativeAge,
  resumeFormatLabel,
  resumeSyncNote,
  revealErrorLine,
  saveFailure,
  saveInput,
  secondsLeft,
  sourceLine,
  statusText,
} from '../../src/logic/settings.js';

describe('job-site names and ages', () => {
  it('names a host by its first label, cut at - and _', () => {
    for (const [host, name, letter] of [
      ['acme-corp.wd1.example', 'Acme Corp', 'A'],
      ['northwind_traders.wd5.example', 'Northwind Traders', 'N'],
      ['a--b__c.x', 'A B C', 'A'],
      ['localhost', 'Localhost', 'L'],
      ['---.wd1.example', '', '?'],
      ['.wd1.example', '', '?'],
      ['', '', '?'],
    ]) {
      assert.equal(hostDisplayName(host), name, host);
      assert.equal(avatarLetter(host), letter, host);
    }
  });

  it('words an age by minutes and hours, rounding halves up', () => {
    const now = Date.parse('2026-01-05T10:00:00Z');
    const ago = (seconds) => new Date(now - seconds * 1000).toISOString();
    for (const [time, text] of [
      [ago(89), 'just now'],
      [ago(90), '2 min ago'],
      [ago(59 * 60), '59 min ago'],
      [ago(89 * 60), '1h ago'],
      [ago(90 * 60), '2h ago'],
      [ago((23 * 60 + 40) * 60), 'yesterday'],
      [ago(47 * 3600), 'yesterday'],
      [ago(48 * 3600), 'earlier'],
      [ago(-3600), 'just now'],
      ['not a time', 'earlier'],
      [null, 'earlier'],
    ]) {
      assert.equal(relativeAge(time, now), text, String(time));
    }
  });

  it('says where a never-tried row came from, and nothing for the panel or a tried row', () => {
    const now = Date.parse('2026-01-05T10:00:00Z');
    const row = (over) => ({ status: 'never', source: 'phone', updated_at: '2026-01-05T09:55:00Z', ...over });
    assert.equal(sourceLine(row({}), now), 'Added from your phone 5 min ago');
    assert.equal(sourceLine(row({ source: 'web' }), now), 'Added from your browser 5 min ago');
    assert.equal(sourceLine(row({ source: 'panel' }), now), null);
    assert.equal(sourceLine(row({ status: 'ok' }), now), null);
  });
});

describe('password rows', () => {
  it('words each status and each failure reason with its action', () => {
    assert.deepEqual(
      ['ok', 'failed', 'signing_in', 'never', 'toString'].map(statusText),
      ['Signed in', 'Sign-in failed', 'Signing in…', 'Not tried yet', 'Not tried yet'],
    );
    assert.deepEqual(failView('wrong_password'), { line: 'The site said the password is wrong.', action: 'update' });
    for (const reason of ['no_account', 'locked', 'captcha']) assert.equal(failView(reason).action, 'open');
    for (const reason of ['unknown', null, 'constructor']) {
      assert.equal(failView(reason).line, "Sorvin couldn't tell if the sign-in worked. Open the site once, then try again.");
    }
  });

  it('counts the reveal down in whole seconds, rounded up, singular at 1', () => {
    assert.equal(secondsLeft(30000, 0), 30);
    assert.equal(secondsLeft(30000, 29001), 1);
    assert.equal(secondsLeft(30000, 30000), 0);
    assert.equal(hidesInText(1), 'Hides in 1 second');
    assert.equal(hidesInText(2), 'Hides in 2 seconds');
  });

  it('words a reveal failure by its code, and nothing when the person cancelled', () => {
    assert.equal(revealErrorLine({ code: 'cancelled' }), null);
    assert.equal(revealErrorLine({ code: 'unavailable' }), "Couldn't ask for your unlock. Try again.");
    for (const code of ['store_failed', undefined, 'x']) {
      assert.equal(revealErrorLine({ code }), "Couldn't read it from your computer's store. Try again.");
    }
    assert.equal(revealErrorLine({ failed: true }), "Couldn't show it. Try again.");
  });

  it('summarises the rows for the settings row', () => {
    const rows = (...statuses) => statuses.map((status, i) => ({ host: `h${i}`, status }));
    assert.deepEqual(passwordRowValue(undefined), { kind: 'loading' });
    assert.deepEqual(passwordRowValue([]), { kind: 'none', text: 'None yet' });
    assert.deepEqual(passwordRowValue(rows('ok', 'failed', 'never')), { kind: 'failed', text: '1 failed' });
    assert.deepEqual(passwordRowValue(rows('ok', 'ok', 'never')), { kind: 'saved', text: '3 saved' });
  });
});

describe('password form', () => {
  it('enables Save only with a host, a user name and a password; spaces count only in the password', () => {
    for (const [fields, ok] of [
      [{ host: 'a.wd1.example', username: 'me', password: 'pw' }, true],
      [{ host: '   ', username: 'me', password: 'pw' }, false],
      [{ host: 'a', username: '  ', password: 'pw' }, false],
      [{ host: 'a', username: 'me', password: '' }, false],
      [{ host: 'a', username: 'me', password: '   ' }, true],
      // The worker's limits, in bytes: a user name once trimmed, a password as typed.
      [{ host: 'a', username: ` ${'u'.repeat(254)} `, password: 'p'.repeat(512) }, true],
      [{ host: 'a', username: 'u'.repeat(255), password: 'pw' }, false],
      [{ host: 'a', username: 'me', password: 'p'.repeat(513) }, false],
      [{ host: 'a', username: 'me', password: 'ä'.repeat(257) }, false],
    ]) {
      assert.equal(canSave(fields), ok, JSON.stringify(fields).slice(0, 80));
    }
    assert.deepEqual(fieldSizes({ username: ' me ', password: 'p'.repeat(2000) }), {
      username: { length: 2, over: false },
      password: { length: 2000, over: true },
    });
  });

  it('sends trimmed host and user name, the password as typed, replace by mode', () => {
    const fields = { host: ' a.wd1.example ', username: ' me ', password: ' pw ' };
    assert.deepEqual(saveInput({ ...fields, mode: 'add' }), {
      link_or_host: 'a.wd1.example',
      username: 'me',
      password: ' pw ',
      replace: false,
    });
    assert.equal(saveInput({ ...fields, mode: 'update' }).replace, true);
  });

  it('reads the failure word of a reply; anything but an object is a store failure', () => {
    for (const [reply, word] of [
      [null, 'store_failed'],
      [{}, null],
      [{ code: 'not_workday' }, 'not_workday'],
      [{ code: 'bad_input' }, 'bad_input'],
      [{ code: 7 }, 'store_failed'],
      ['ok', 'store_failed'],
      [[], 'store_failed'],
    ]) {
      assert.equal(saveFailure(reply), word, JSON.stringify(reply));
    }
  });

  it('clears a failure only by the edit it concerns', () => {
    for (const [word, field, after] of [
      ['not_workday', 'host', null],
      ['not_workday', 'password', 'not_workday'],
      ['store_failed', 'password', null],
      ['bad_input', 'password', null],
      ['store_failed', 'host', 'store_failed'],
      ['too_long', 'password', null],
      ['too_long', 'username', null],
      ['too_long', 'host', 'too_long'],
      ['other', 'password', 'other'],
    ]) {
      assert.equal(failureAfterEdit(word, field), after, `${word} ${field}`);
    }
  });

  it('puts the first focus on the host, the password or nowhere', () => {
    assert.equal(initialFocus({ mode: 'add', host: '', username: '' }), 'host');
    assert.equal(initialFocus({ mode: 'add', host: 'a.wd1.example', username: '' }), null);
    assert.equal(initialFocus({ mode: 'update', host: 'a.wd1.example', username: 'me' }), 'password');
    assert.equal(initialFocus({ mode: 'update', host: 'a.wd1.example', username: '' }), null);
  });
});

describe('settings and resume kit', () => {
  it('shows the stop of the pushed pace, stop 1 for any other', () => {
    assert.deepEqual([6, 12, 20, 9, 0, undefined].map(paceStop), [0, 1, 2, 1, 1, 1]);
  });

  it('labels formats and words the sync notes', () => {
    assert.deepEqual(['pdf', 'docx', 'txt', 'rtf', 'Odt'].map(resumeFormatLabel), ['PDF', 'DOCX', 'TXT', 'RTF', 'ODT']);
    assert.match(resumeSyncNote('local'), /^Saved to your Sorvin account/);
    assert.match(resumeSyncNote('no_bytes'), /^This resume is on your other computer/);
    assert.equal(resumeSyncNote('synced'), null);
  });
});
