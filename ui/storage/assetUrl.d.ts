// Files that the build hands over as addresses (`?url` imports).
declare module '*?url' {
  const url: string;
  export default url;
}
