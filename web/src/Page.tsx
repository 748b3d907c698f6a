import { AuthDialog } from "./components/AuthDialog";
import { Feedback } from "./components/Feedback";
import { ManualCopyDialog } from "./components/ManualCopyDialog";
import { CreateRoomDialog, JoinRoomDialog } from "./components/RoomDialogs";
import { SettingsDialog } from "./components/SettingsDialog";
import { ForcedUpdateDialog, UpdateBanner } from "./components/UpdateNotices";
import { GuideDialog, TutorialDialog } from "./room/HelpDialogs";
import { ConfirmDialog } from "./room/RoomPanel";
import { HomeScreen } from "./screens/HomeScreen";
import { RoomScreen } from "./screens/RoomScreen";
import { PageProvider, useActiveView } from "./state/PageState";

// Each part below follows only the state it reads.
function ActiveScreen() {
  const view = useActiveView();
  return view ? <RoomScreen view={view} /> : <HomeScreen />;
}

export default function Page() {
  return (
    <PageProvider>
      <ActiveScreen />
      <CreateRoomDialog />
      <JoinRoomDialog />
      <GuideDialog />
      <TutorialDialog />
      <AuthDialog />
      <SettingsDialog />
      <ConfirmDialog />
      <ManualCopyDialog />
      <UpdateBanner />
      <Feedback />
      <ForcedUpdateDialog />
    </PageProvider>
  );
}
