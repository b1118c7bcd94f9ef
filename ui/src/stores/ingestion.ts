import { create } from 'zustand';

import * as api from '../api/commands';
import type { BusinessTask, LedgerEntry, SubmitResult, SubmitStage } from '../api/domain';
import { onSubmitProgress, type SubmitProgress, type Unlisten } from '../bridge';
import {
  bindFailureRow,
  normalizeLocalPath,
  planSubmit,
  pruneSelection,
  type RootScan,
  uniqueRecordings,
} from '../screens/ingestion/rules';
import { onAccountChange } from './session';

export interface UnbindFailure {
  recordingName: string;
  error: unknown;
}

export interface UnbindOutcome {
  removed: number;
  failures: UnbindFailure[];
  /** The first failure of re-reading the ledger or rescanning the roots after the batch. */
  refreshError?: unknown;
}

export interface IngestionState {
  scans: Map<string, RootScan>;
  selected: Set<string>;
  entries: LedgerEntry[];
  loadingEntries: boolean;
  lastSubmitResults: SubmitResult[];
  submitStages: Map<string, SubmitStage>;
  busy: boolean;
  /** Recordings in `submit_recordings` calls that have not answered yet. */
  submitting: number;

  scanRoot(root: string, label: string, volumeId?: string | null): Promise<void>;
  rescanAll(): Promise<void>;
  toggleSelect(path: string): void;
  setSelected(paths: Iterable<string>): void;
  loadEntries(): Promise<void>;
  submitSelected(task: BusinessTask, paths: string[]): Promise<SubmitResult[]>;
  resumeEntries(entryIds: string[]): Promise<SubmitResult[]>;
  unbindEntries(batch: { remove: LedgerEntry[]; unlock: LedgerEntry[] }): Promise<UnbindOutcome>;
  clearSubmitResults(): void;
  /** Forgets the account's selection, entries and results; roots stay and are scanned again. */
  reset(): void;
}

export type IngestionDeps = Pick<
  typeof api,
  'scanRecordings' | 'listIngestionEntries' | 'bindRecordings' | 'submitRecordings' | 'unlockRecording' | 'unbindRecording'
> & { listen(handler: (p: SubmitProgress) => void): Promise<Unlisten> };

const defaultDeps: IngestionDeps = { ...api, listen: onSubmitProgress };

export function createIngestionStore(deps: IngestionDeps = defaultDeps) {
  // One generation per root: only the answer of a root's latest scan is applied, and none after
  // the account changed.
  const generations = new Map<string, number>();
  const bump = (root: string) => {
    const next = (generations.get(root) ?? 0) + 1;
    generations.set(root, next);
    return next;
  };
  let listening: Promise<Unlisten> | null = null;
  // Batches may overlap (a row's unlock while a submit runs): busy holds until the last one ends.
  let running = 0;

  return create<IngestionState>()((set, get) => {
    const putScan = (scan: RootScan) => set({ scans: new Map(get().scans).set(scan.root, scan) });

    const listen = () => {
      listening ??= deps.listen((p) => {
        if (!p || typeof p.recordingName !== 'string' || typeof p.stage !== 'string') return;
        // A stage arriving after its batch ended would stay on the row for good.
        if (!get().busy) return;
        set({ submitStages: new Map(get().submitStages).set(p.recordingName, p.stage as SubmitStage) });
      });
      return listening;
    };

    const dropStages = (names: Iterable<string>) => {
      const stages = new Map(get().submitStages);
      for (const n of names) stages.delete(n);
      set({ submitStages: stages });
    };

    const begin = () => {
      running += 1;
      set({ busy: true });
    };
    const end = () => {
      running -= 1;
      if (running === 0) set({ busy: false });
    };

    // Counted from the call to its answer, whatever becomes of the session meanwhile.
    const submit = async (ids: string[]) => {
      set({ submitting: get().submitting + ids.length });
      try {
        return await deps.submitRecordings(ids);
      } finally {
        set({ submitting: get().submitting - ids.length });
      }
    };

    // The rows a batch acted on are no longer selected when it ends, whatever its outcome: a
    // selection kept after a submit would be the next batch's (an unbind would then release
    // recordings that the next submit registers a second time). Other rows keep their ticks.
    const deselect = (paths: Iterable<string>) => {
      const done = new Set([...paths].map(normalizeLocalPath));
      const selected = get().selected;
      const kept = [...selected].filter((p) => !done.has(normalizeLocalPath(p)));
      if (kept.length !== selected.size) set({ selected: new Set(kept) });
    };
    // The local paths of the rows that show one of these entries, on any root.
    const pathsOfEntries = (ids: Iterable<string>) => {
      const wanted = new Set(ids);
      const paths: string[] = [];
      for (const scan of get().scans.values())
        for (const rec of scan.recordings) if (rec.entry && wanted.has(rec.entry.id)) paths.push(rec.localPath);
      return paths;
    };

    // The listing and the rescans that follow a batch belong to it.
    const afterBatch = async () => {
      await get().loadEntries();
      await get().rescanAll();
    };

    return {
      scans: new Map(),
      selected: new Set(),
      entries: [],
      loadingEntries: false,
      lastSubmitResults: [],
      submitStages: new Map(),
      busy: false,
      submitting: 0,

      async scanRoot(root, label, volumeId) {
        const gen = bump(root);
        const previous = get().scans.get(root);
        putScan({ root, label, volumeId: volumeId ?? undefined, recordings: previous?.recordings ?? [], scanning: true });
        try {
          const recordings = await deps.scanRecordings(root, volumeId);
          if (generations.get(root) !== gen) return;
          const before = get().scans.get(root)?.recordings ?? [];
          set({ selected: pruneSelection(get().selected, before, recordings) });
          putScan({ root, label, volumeId: volumeId ?? undefined, recordings, scanning: false });
        } catch (err) {
          const now = get().scans.get(root);
          if (generations.get(root) === gen && now) putScan({ ...now, scanning: false });
          throw err;
        }
      },

      async rescanAll() {
        await Promise.all([...get().scans.values()].map((s) => get().scanRoot(s.root, s.label, s.volumeId)));
      },

      toggleSelect(path) {
        const selected = new Set(get().selected);
        if (selected.has(path)) selected.delete(path);
        else selected.add(path);
        set({ selected });
      },

      setSelected(paths) {
        set({ selected: new Set(paths) });
      },

      async loadEntries() {
        set({ loadingEntries: true });
        try {
          const entries = await deps.listIngestionEntries();
          set({ entries });
        } finally {
          set({ loadingEntries: false });
        }
      },

      async submitSelected(task, paths) {
        const plan = planSubmit(uniqueRecordings(get().scans), paths, task, get().scans);
        await listen();
        begin();
        try {
          const ids = [...plan.submitIds];
          if (plan.bindPaths.length > 0) {
            const bound = await deps.bindRecordings({
              recordingPaths: plan.bindPaths,
              task,
              ...(plan.volumeId ? { volumeId: plan.volumeId } : {}),
            });
            // Two copies of one recording may come back as the same entry: it is sent once.
            for (const item of bound) if (item.ok && item.entryId && !ids.includes(item.entryId)) ids.push(item.entryId);
            const failed = bound.filter((item) => !item.ok);
            if (failed.length > 0) set({ lastSubmitResults: failed.map(bindFailureRow) });
          }
          let items: SubmitResult[] = [];
          if (ids.length > 0) {
            items = await submit(ids);
            set({ lastSubmitResults: [...get().lastSubmitResults, ...items] });
          }
          await afterBatch();
          return items;
        } finally {
          end();
          dropStages(plan.names);
          deselect(paths);
        }
      },

      async resumeEntries(entryIds) {
        const wanted = new Set(entryIds);
        const names = get()
          .entries.filter((e) => wanted.has(e.id))
          .map((e) => e.recordingName);
        const rows = pathsOfEntries(entryIds);
        await listen();
        begin();
        try {
          const items = await submit(entryIds);
          set({ lastSubmitResults: items });
          await afterBatch();
          return items;
        } finally {
          end();
          dropStages(names);
          deselect(rows);
        }
      },

      async unbindEntries({ remove, unlock }) {
        // Taken before the batch: the rescan after it shows these rows without their entries.
        const rows = pathsOfEntries([...remove, ...unlock].map((e) => e.id));
        begin();
        let removed = 0;
        const failures: UnbindFailure[] = [];
        try {
          const work = [...remove.map((e) => ({ e, unlock: false })), ...unlock.map((e) => ({ e, unlock: true }))];
          for (const { e, unlock: first } of work) {
            try {
              if (first) await deps.unlockRecording(e.id);
              await deps.unbindRecording(e.id);
              removed += 1;
            } catch (error) {
              failures.push({ recordingName: e.recordingName, error });
            }
          }
          // A card unplugged after its unbind fails its rescan: that failure is handed back
          // beside the outcome, never in place of it, and the ledger is read again anyway.
          const refresh = await Promise.allSettled([get().rescanAll(), get().loadEntries()]);
          const failed = refresh.find((r) => r.status === 'rejected');
          return failed ? { removed, failures, refreshError: failed.reason } : { removed, failures };
        } finally {
          end();
          deselect(rows);
        }
      },

      clearSubmitResults() {
        set({ lastSubmitResults: [] });
      },

      reset() {
        const scans = new Map<string, RootScan>();
        for (const [root, scan] of get().scans) {
          bump(root);
          scans.set(root, { ...scan, recordings: [], scanning: false });
        }
        set({ scans, selected: new Set(), entries: [], lastSubmitResults: [], submitStages: new Map() });
      },
    };
  });
}

export const useIngestionStore = createIngestionStore();

// Entries and results belong to the account and organisation they were read under.
onAccountChange(() => useIngestionStore.getState().reset());
