// The page's texts that name parts of the desktop the worker runs on: where its passwords are kept and what
// the person calls their computer. One place, so every screen words them alike.
export const platformTexts = Object.freeze({
  pairingKeychainError: 'Could not save the pairing to your keyring. Try again.',
  setupErrorCaption: 'Nothing else on this computer is affected.',
});
