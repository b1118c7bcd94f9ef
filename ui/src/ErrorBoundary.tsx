import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  error: unknown;
}

function detail(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  return String(error);
}

// Chinese only, independent of the language setting: it must show even when the texts fail.
export default class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: undefined };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error('') };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('[tavik] page rendering failed', error, info.componentStack);
  }

  render() {
    if (this.state.error === undefined) return this.props.children;
    return (
      <div className="crash">
        <div className="crash-block">
          <h2>页面暂时无法显示</h2>
          <p>扫描结果过大或包含异常文件信息。请返回设备页后重新扫描。</p>
          <pre className="crash-detail">错误详情：{detail(this.state.error)}</pre>
          <button
            type="button"
            className="crash-button"
            onClick={() => {
              window.location.hash = '#/devices';
              window.location.reload();
            }}
          >
            返回设备页
          </button>
        </div>
      </div>
    );
  }
}
