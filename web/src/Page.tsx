import { AuthDialog } from "./components/AuthDialog";
import { Feedback } from "./components/Feedback";
import { CreateRoomDialog, JoinRoomDialog } from "./components/RoomDialogs";
import { SettingsDialog } from "./components/SettingsDialog";
import { ForcedUpdateDialog, UpdateBanner } from "./components/UpdateNotices";
import { GuideDialog, TutorialDialog } from "./room/HelpDialogs";
import { ConfirmDialog } from "./room/RoomPanel";
import { HomeScreen } from "./screens/HomeScreen";
import { RoomScreen } from "./screens/RoomScreen";
import { PageProvider, usePageState } from "./state/PageState";

function Screens() {
  const { activeRoomId, rooms } = usePageState();
  const view = activeRoomId ? rooms.get(activeRoomId) : undefined;
  return (
    <>
      {view ? <RoomScreen view={view} /> : <HomeScreen />}
      <CreateRoomDialog />
      <JoinRoomDialog />
      <GuideDialog />
      <TutorialDialog />
      <AuthDialog />
      <SettingsDialog />
      <ConfirmDialog />
      <UpdateBanner />
      <Feedback />
      <ForcedUpdateDialog />
    </>
  );
}

export default function Page() {
  return (
    <PageProvider>
      <Screens />
    </PageProvider>
  );
}
