import { showError } from '../errors';

/** Waits for all; of several failures only the first (in the given order) is shown. */
export async function showFirstFailure(work: Promise<unknown>[]): Promise<boolean> {
  const settled = await Promise.allSettled(work);
  const failed = settled.find((s): s is PromiseRejectedResult => s.status === 'rejected');
  if (failed) showError(failed.reason);
  return failed === undefined;
}
