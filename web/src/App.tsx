import Page from "./Page";
export { APP_VERSION } from "./state/PageState";

export default function App() {
  return <Page />;
}
