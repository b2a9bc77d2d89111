// The page's texts that name parts of the desktop the worker runs on: where its passwords are kept and what
// the person calls their computer. One place, so every screen words them alike.
export const platformTexts = Object.freeze({
  pairingKeychainError: 'Could not save the pairing to your keyring. Try again.',
  keyringLocked: "Unlock your keyring so Sorvin can use this computer's pairing.",
  setupErrorCaption: 'Nothing else on this computer is affected.',
  keepAwakeLabel: 'Keep this computer awake while the worker runs',
  keepAwakeSub: "Uses the desktop's sleep inhibitor, not a screensaver hack.",
  passwordKept: "Kept in your computer's keyring. Sorvin can't read it.",
  passwordSaveError: "Couldn't save to your computer's keyring. Try again.",
  unpairLead: 'Sorvin stops applying from this computer. Your jobs, answers and receipts stay in your account.',
  unpairKeep: "Leave it off to keep them in your computer's keyring, ready if you pair again.",
});
