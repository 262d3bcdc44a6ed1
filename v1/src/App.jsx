// The root of the page: one column filling the viewport. The screens are mounted into it as they are
// built; until then it stays empty.
export default function App() {
  return <div className="flex h-screen w-full flex-col overflow-hidden" />;
}
