import { describe, expect, it } from 'vitest';
import { addPage, deletePage, renamePage, setKey, setPotLabel, setPotTarget } from './config-ops.js';

const empty = () => Array(12).fill(null);
const jump = (index, label = `ir ${index}`) => ({ label, action: { type: 'gotoPage', index } });

function configWith(pages) {
  return {
    version: 1,
    pages,
    pots: [
      { label: 'A', target: { type: 'none' } },
      { label: 'B', target: { type: 'mic' }, extra: 'kept' }
    ],
    setupDone: true,
    futureMember: { nested: [1, 2] }
  };
}

describe('configuration edits', () => {
  it('copy deeply, keep unknown members and leave the input alone', () => {
    const config = configWith([{ name: 'A', keys: empty(), color: 'red' }]);
    const before = JSON.stringify(config);
    const edits = [
      addPage(config, 'Pagina 2'),
      renamePage(config, 0, 'Novo'),
      setKey(config, 0, 3, { label: 'x', action: { type: 'text', text: 'oi', later: true } }),
      setPotLabel(config, 1, 'Mic'),
      setPotTarget(config, 0, { type: 'app', name: '' })
    ];
    expect(JSON.stringify(config)).toBe(before);
    for (const next of edits) {
      expect(next).not.toBe(config);
      expect(next.futureMember).toEqual({ nested: [1, 2] });
      expect(next.futureMember).not.toBe(config.futureMember);
      expect(next.pages[0].color).toBe('red');
      expect(next.pots[1].extra).toBe('kept');
    }
    const [added, renamed, keyed, labelled, targeted] = edits;
    expect(added.pages.map((p) => p.name)).toEqual(['A', 'Pagina 2']);
    expect(added.pages[1].keys).toEqual(empty());
    expect(renamed.pages[0].name).toBe('Novo');
    expect(keyed.pages[0].keys[3].action.later).toBe(true);
    expect(setKey(keyed, 0, 3, null).pages[0].keys[3]).toBeNull();
    expect(labelled.pots[1].label).toBe('Mic');
    expect(targeted.pots[0].target).toEqual({ type: 'app', name: '' });
  });

  it('refuses to delete the last page', () => {
    expect(() => deletePage(configWith([{ name: 'A', keys: empty() }]), 0)).toThrow(
      'a configuração precisa de pelo menos 1 página'
    );
  });

  it('fixes up the jump keys of every remaining page', () => {
    // Four pages; page 1 is deleted. Jumps name pages 0 to 3 from pages 0, 2 and 3.
    const page = (name, slots) => {
      const keys = empty();
      for (const [i, slot] of Object.entries(slots)) keys[i] = slot;
      return { name, keys };
    };
    const config = configWith([
      page('P0', { 0: jump(0), 1: jump(1), 2: jump(2), 3: jump(3), 4: { label: 'n', action: { type: 'nextPage' } } }),
      page('P1', { 0: jump(3) }),
      page('P2', { 5: jump(1, 'volta'), 6: jump(0) }),
      page('P3', { 11: { ...jump(2, 'dois'), note: 'kept' }, 10: { label: 'i', action: { type: 'gotoPage', index: 7 } } })
    ]);
    const next = deletePage(config, 1);
    expect(next.pages.map((p) => p.name)).toEqual(['P0', 'P2', 'P3']);
    const cases = [
      // [page, key, expected slot]
      [0, 0, jump(0)], // earlier page: unchanged
      [0, 1, null], // the deleted page: the whole key goes
      [0, 2, { label: 'ir 2', action: { type: 'gotoPage', index: 1 } }],
      [0, 3, { label: 'ir 3', action: { type: 'gotoPage', index: 2 } }],
      [0, 4, { label: 'n', action: { type: 'nextPage' } }],
      [1, 5, null],
      [1, 6, jump(0)],
      [2, 11, { label: 'dois', note: 'kept', action: { type: 'gotoPage', index: 1 } }],
      [2, 10, { label: 'i', action: { type: 'gotoPage', index: 6 } }] // past the end stays past it
    ];
    for (const [p, k, slot] of cases) expect(next.pages[p].keys[k], `${p}:${k}`).toEqual(slot);
    expect(config.pages).toHaveLength(4);
    expect(config.pages[0].keys[1]).toEqual(jump(1));
  });

  it('deletes the first and the last page', () => {
    const config = configWith([
      { name: 'A', keys: [jump(1), jump(2), ...empty().slice(2)] },
      { name: 'B', keys: empty() },
      { name: 'C', keys: [jump(0), ...empty().slice(1)] }
    ]);
    const first = deletePage(config, 0);
    expect(first.pages.map((p) => p.name)).toEqual(['B', 'C']);
    expect(first.pages[1].keys[0]).toBeNull();
    const last = deletePage(config, 2);
    expect(last.pages[0].keys.slice(0, 2)).toEqual([jump(1), null]);
  });
});
