import { inlineTexts } from "../i18n/texts";
import { ROOM_LIFETIME_MINS } from "../state/operations";
import { usePageActions, usePageFields, useTexts } from "../state/PageState";
import { Modal } from "./Modal";
import { CheckRow, Field, inputClass, neutralButton, primaryButton } from "./ui";

export function CreateRoomDialog() {
  const { create, hostName, relayPref, busy, lang } = usePageFields((s) => ({
    create: s.create,
    hostName: s.identity.hostName,
    relayPref: s.relayPref,
    busy: s.roomRequestBusy,
    lang: s.lang,
  }));
  const { dispatch, createRoom } = usePageActions();
  const t = useTexts();
  if (!create.open) return null;
  const close = () => dispatch({ type: "createClosed" });
  return (
    <Modal width={430} title={t.createModalTitle} label={t.createModalTitle} onClose={close} closeLabel={t.closeBtn}>
      <div data-testid="create-dialog" className="flex flex-col gap-3 px-5 py-4">
        <Field label={t.topicLabel}>
          <input
            data-testid="create-topic"
            className={inputClass}
            value={create.topic}
            onChange={(e) => dispatch({ type: "createFieldsChanged", fields: { topic: e.target.value } })}
          />
        </Field>
        <div className="grid grid-cols-2 gap-3">
          <Field label={t.yourNameLabel}>
            <input
              data-testid="create-name"
              className={inputClass}
              value={hostName}
              onChange={(e) => dispatch({ type: "hostNameChanged", name: e.target.value })}
            />
          </Field>
          <Field label={t.maxSeatsLabel}>
            <input
              data-testid="create-seats"
              type="number"
              min={2}
              max={20}
              className={inputClass}
              value={create.seats}
              onChange={(e) =>
                dispatch({
                  type: "createFieldsChanged",
                  fields: { seats: e.target.value === "" ? "" : Number(e.target.value) },
                })
              }
            />
          </Field>
        </div>
        <p className="text-xs text-fg-muted">{inlineTexts[lang].createDuration(ROOM_LIFETIME_MINS)}</p>
        <CheckRow
          testId="create-passcode"
          checked={create.requirePasscode}
          onChange={(on) => dispatch({ type: "createFieldsChanged", fields: { requirePasscode: on } })}
        >
          {t.requirePasscodeLabel}
        </CheckRow>
        <CheckRow testId="create-relay" checked={relayPref} onChange={(on) => dispatch({ type: "relayPrefChanged", on })}>
          {t.allowRelayCreateLabel}
        </CheckRow>
      </div>
      <div className="flex justify-end gap-2 border-t border-line px-5 py-3">
        <button type="button" className={neutralButton} onClick={close}>
          {t.cancelBtn}
        </button>
        <button
          type="button"
          data-testid="create-confirm"
          className={primaryButton}
          disabled={busy}
          onClick={() => void createRoom()}
        >
          {busy ? t.creatingBtn : t.confirmCreateBtn}
        </button>
      </div>
    </Modal>
  );
}

export function JoinRoomDialog() {
  const { join, memberName, relayPref, busy } = usePageFields((s) => ({
    join: s.join,
    memberName: s.identity.memberName,
    relayPref: s.relayPref,
    busy: s.roomRequestBusy,
  }));
  const { dispatch, joinRoom } = usePageActions();
  const t = useTexts();
  if (!join.open) return null;
  const close = () => dispatch({ type: "joinClosed" });
  const canJoin = !busy && join.input.trim() !== "";
  return (
    <Modal width={450} title={t.joinModalTitle} label={t.joinModalTitle} onClose={close} closeLabel={t.closeBtn}>
      <div data-testid="join-dialog" className="flex flex-col gap-3 px-5 py-4">
        <Field
          label={t.joinInputLabel}
          extra={
            join.autoDetected && (
              <span data-testid="join-detected" className="text-accent-green">
                {t.joinAutoDetectedMsg}
              </span>
            )
          }
        >
          <textarea
            data-testid="join-input"
            rows={3}
            className={inputClass + " resize-none"}
            placeholder={t.joinInputPlaceholder}
            value={join.input}
            onChange={(e) => dispatch({ type: "joinInputChanged", text: e.target.value })}
          />
        </Field>
        <div className="grid grid-cols-2 gap-3">
          <Field label={t.yourNameLabel}>
            <input
              data-testid="join-name"
              className={inputClass}
              value={memberName}
              onChange={(e) => dispatch({ type: "memberNameChanged", name: e.target.value })}
            />
          </Field>
          <Field label={t.passcodeLabel}>
            <input
              data-testid="join-passcode"
              className={inputClass}
              placeholder={t.joinPasscodePlaceholder}
              value={join.passcode}
              onChange={(e) => dispatch({ type: "joinPasscodeChanged", text: e.target.value })}
            />
          </Field>
        </div>
        <CheckRow testId="join-relay" checked={relayPref} onChange={(on) => dispatch({ type: "relayPrefChanged", on })}>
          {t.allowRelayCreateLabel}
        </CheckRow>
      </div>
      <div className="flex justify-end gap-2 border-t border-line px-5 py-3">
        <button type="button" className={neutralButton} onClick={close}>
          {t.cancelBtn}
        </button>
        <button
          type="button"
          data-testid="join-confirm"
          className={primaryButton}
          disabled={!canJoin}
          onClick={() => void joinRoom()}
        >
          {busy ? t.joiningBtn : t.confirmJoinBtn}
        </button>
      </div>
    </Modal>
  );
}
