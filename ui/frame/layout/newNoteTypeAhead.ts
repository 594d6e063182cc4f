// A note made with "+" has no title field until the back end has made its folder and the
// editor shows it, which takes a few round trips. What the user types meanwhile belongs to
// the new note's title: it goes into a field of its own (focused at the press, so nothing
// reaches the previous note), and moves into the title once the note is shown, with the
// caret after it. Presses queue up: each one's typing becomes the title of its own note,
// and the notes are made one after the other.

export interface TypeAheadField {
  value: string;
  focus(): void;
  blur(): void;
}

export interface NewNotePorts {
  /** The field that takes the typing while notes are being made. */
  field(): TypeAheadField | null;
  /** Makes a note with a title (saving the shown one first); null when it could not be made. */
  create(title: string): Promise<{ id: string; notebookId: string } | null>;
  /** Saves the shown note now. */
  save(): Promise<void>;
  /** Shows the made note in the editor. */
  show(note: { id: string; notebookId: string }): Promise<void>;
  setTitle(note: { id: string; notebookId: string }, title: string): void;
  /** Moves the focus into the shown note's title field; false while that field is not there yet. */
  focusTitle(note: { id: string; notebookId: string }): boolean;
  /** Moves the focus to the start of the shown note's body and types `text` there. */
  focusBody(note: { id: string; notebookId: string }, text: string): void;
  /** Resolves at the next frame, when a shown note has had its chance to be drawn. */
  nextFrame(): Promise<void>;
  /**
   * Calls `then` once the keys pressed before `pressedAt` have reached the page (they belong
   * to the note shown at the press); synchronously inside the first later key's handling.
   */
  afterEarlierKeys?(pressedAt: number, then: () => void): void;
}

interface Slot {
  /** The typing, once a later press (or the hand-over) has closed it. */
  text: string | null;
}

/** How long the hand-over waits for the title field to appear, in frames. */
const FOCUS_FRAMES = 120;

const oneLine = (text: string) => text.replace(/\r?\n/g, ' ');
/** The title and, after the first line break (Enter moves on to the body), the body's text. */
const split = (text: string): { title: string; body: string | null } => {
  const m = /\r?\n/.exec(text);
  return m ? { title: text.slice(0, m.index), body: oneLine(text.slice(m.index + m[0].length)) } : { title: text, body: null };
};

export function createNewNoteTypeAhead(ports: NewNotePorts) {
  let current: Slot | null = null;
  let chain: Promise<void> = Promise.resolve();

  // A slot closed by the next press keeps every character in its title; the open one shows
  // its first line so far.
  const textOf = (slot: Slot) => (slot.text !== null ? oneLine(slot.text) : split(ports.field()?.value ?? '').title);

  // Closes the open slot with what its field holds, and empties the field.
  function close(slot: Slot): string {
    const field = ports.field();
    slot.text = field?.value ?? '';
    if (field) field.value = '';
    if (current === slot) current = null;
    return slot.text;
  }

  async function handOver(slot: Slot, note: { id: string; notebookId: string }): Promise<void> {
    for (let i = 0; i < FOCUS_FRAMES && current === slot; i++) {
      if (ports.focusTitle(note)) break;
      await ports.nextFrame();
    }
    // A later press took the slot over meanwhile: its text is final and already set below.
    if (current !== slot) return ports.setTitle(note, textOf(slot));
    // The title takes the typing and the focus in one step: no key can fall in between.
    const { title, body } = split(close(slot));
    ports.setTitle(note, title);
    if (body === null) ports.focusTitle(note);
    else ports.focusBody(note, body);
  }

  async function make(slot: Slot): Promise<void> {
    // A press already followed by the next one knows its whole title: the note is made with it.
    const made = await ports.create(slot.text ?? '').catch(() => null);
    if (!made) {
      if (current === slot) {
        close(slot);
        ports.field()?.blur();
      }
      return;
    }
    await ports.show(made);
    ports.setTitle(made, textOf(slot));
    if (current === slot) return handOver(slot, made);
    // Its typing ended with the next press: the title is written before that note is made.
    await ports.save().catch(() => undefined);
  }

  return {
    /**
     * The user pressed "+" (or the new-note key); runs inside the press's own event, whose
     * time a click passes: keys typed before it still go to the shown note, and the field
     * takes the typing (and the note is made) only once they are in.
     */
    press(pressedAt?: number): Promise<void> {
      if (current) close(current);
      const slot: Slot = { text: null };
      current = slot;
      const ready = new Promise<void>((resolve) => {
        const begin = () => {
          const field = ports.field();
          if (field && current === slot) {
            field.value = '';
            field.focus();
          }
          resolve();
        };
        if (pressedAt === undefined || !ports.afterEarlierKeys) begin();
        else ports.afterEarlierKeys(pressedAt, begin);
      });
      const run = chain.then(() => ready).then(() => make(slot));
      chain = run.catch(() => undefined);
      return run;
    },
    /** Whether typing is being held for a note not shown yet. */
    holding: () => current !== null,
    /** Resolves once every note pressed for so far is made and has its typed title. */
    settled: (): Promise<void> => chain,
  };
}
